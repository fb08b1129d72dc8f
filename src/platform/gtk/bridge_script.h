#pragma once

// The script that every page document of ours gets before its own scripts run (top frame
// only): window.__KORVANEL__ with invoke, listen, emit and answer.
//
// invoke(command, args) posts one line of JSON, [page name, id, command], followed by the
// JSON text of the arguments, to the "korvanel" message handler. The host answers later
// by calling answer(page name, id, envelope) with the JSON text of {ok:true, value} or
// {ok:false, error}; the promise resolves with the value or rejects with the error as a
// plain string, never an Error object. The page name is random, picked by this script
// for its document: answers for another name are dropped, so a page that replaced an
// earlier one never takes its answers, and page code, which never learns the name,
// cannot forge answers. listen(event, handler) resolves with an unlisten function; handlers receive
// {event, payload}. emit(event, payload) and answer are called by the host only, with
// everything passed as data. The object is frozen and cannot be replaced, so page code
// cannot intercept what the host sends.

namespace korvanel::platform::gtk {

inline constexpr const char* bridge_script = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.korvanel;
  if (!channel || Object.prototype.hasOwnProperty.call(window, "__KORVANEL__")) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const HostPromise = Promise;
  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;
  let nextCall = 1;
  const noAnswer = "invalid answer from host";
  const pageName = (() => {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  })();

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
    const id = nextCall++;
    let message;
    try {
      const text = stringify(args === undefined ? {} : args);
      // The name and the id are written out by hand: neither ever passes through
      // anything page code could have replaced (such as a toJSON method).
      const head = '["' + pageName + '",' + id + "," + stringify(String(command)) + "]";
      message = head + "\n" + (text === undefined ? "{}" : text);
    } catch (error) {
      return HostPromise.reject(asText(error));
    }
    return new HostPromise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        post(message);
      } catch (error) {
        pending.delete(id);
        reject(asText(error));
      }
    });
  }

  function answer(to, id, text) {
    if (to !== pageName) return;
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let envelope;
    try {
      envelope = parse(text);
    } catch (_) {
      call.reject(noAnswer);
      return;
    }
    if (envelope && envelope.ok === true) call.resolve(envelope.value);
    else call.reject(envelope && typeof envelope.error === "string" ? envelope.error : noAnswer);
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
    value: Object.freeze({ invoke, listen, emit, answer }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

// Hands one answer to the page: `to` (the page's name), `id` and `answer` (the
// envelope's JSON text) arrive as arguments.
inline constexpr const char* answer_function_body = R"JS(const bridge = window.__KORVANEL__;
if (bridge && typeof bridge.answer === "function") bridge.answer(to, id, answer);)JS";

// Hands one event to the page. `event` and `payload` (JSON text) arrive as arguments,
// so nothing the host sends is ever read as script.
inline constexpr const char* emit_function_body = R"JS(const bridge = window.__KORVANEL__;
if (bridge && typeof bridge.emit === "function") bridge.emit(event, JSON.parse(payload));)JS";

}  // namespace korvanel::platform::gtk
