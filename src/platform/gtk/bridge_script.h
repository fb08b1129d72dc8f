#pragma once

// The script that every page document of ours gets before its own scripts run (top frame
// only): window.__KORVANEL__ with invoke, listen and emit.
//
// invoke(command, args) posts the JSON text {command, args} to the "korvanel" message
// handler and gets back the JSON text of an envelope, {ok:true, value} or {ok:false,
// error}; the promise resolves with the value or rejects with the error as a plain
// string, never an Error object. listen(event, handler) resolves with an unlisten
// function; handlers receive {event, payload}. emit(event, payload) is called by the
// host only, with both passed as data. The object is frozen and cannot be replaced, so
// page code cannot intercept what the host sends.

namespace korvanel::platform::gtk {

inline constexpr const char* bridge_script = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.korvanel;
  if (!channel || Object.prototype.hasOwnProperty.call(window, "__KORVANEL__")) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  let nextId = 1;
  const noAnswer = "invalid answer from host";

  const asText = (reason) => {
    try {
      if (typeof reason === "string") return reason;
      if (reason && typeof reason.message === "string") return reason.message;
      return String(reason);
    } catch (_) {
      return "host call failed";
    }
  };

  function invoke(command, args) {
    let message;
    try {
      message = stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(asText(error));
    }
    return post(message).then(
      (answer) => {
        let envelope;
        try {
          envelope = parse(answer);
        } catch (_) {
          throw noAnswer;
        }
        if (envelope && envelope.ok === true) return envelope.value;
        throw envelope && typeof envelope.error === "string" ? envelope.error : noAnswer;
      },
      (error) => {
        throw asText(error);
      },
    );
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen: handler is not a function");
    const name = String(event);
    const id = nextId++;
    let set = listeners.get(name);
    if (!set) {
      set = new Map();
      listeners.set(name, set);
    }
    set.set(id, handler);
    return Promise.resolve(() => {
      const current = listeners.get(name);
      if (!current) return;
      current.delete(id);
      if (current.size === 0) listeners.delete(name);
    });
  }

  function emit(event, payload) {
    const name = String(event);
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try {
        handler({ event: name, payload });
      } catch (error) {
        if (typeof window.reportError === "function") window.reportError(error);
      }
    }
  }

  Object.defineProperty(window, "__KORVANEL__", {
    value: Object.freeze({ invoke, listen, emit }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

// Hands one event to the page. `event` and `payload` (JSON text) arrive as arguments,
// so nothing the host sends is ever read as script.
inline constexpr const char* emit_function_body = R"JS(const bridge = window.__KORVANEL__;
if (bridge && typeof bridge.emit === "function") bridge.emit(event, JSON.parse(payload));)JS";

}  // namespace korvanel::platform::gtk
