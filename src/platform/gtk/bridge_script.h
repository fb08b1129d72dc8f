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
  // Everything the bridge calls later is taken now, before any page script runs: page
  // code that replaces Map.prototype.get, Function.prototype.call, Promise.resolve and
  // the like afterwards never sees a call's resolvers or the listeners.
  const bindThis = Function.prototype.bind.bind(Function.prototype.call);
  const post = Function.prototype.bind.call(channel.postMessage, channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const toText = String;
  const HostPromise = Promise;
  const HostMap = Map;
  const defineProperty = Object.defineProperty;
  const deleteProperty = Reflect.deleteProperty;
  const hasOwn = bindThis(Object.prototype.hasOwnProperty);
  const mapGet = bindThis(Map.prototype.get);
  const mapSet = bindThis(Map.prototype.set);
  const mapDelete = bindThis(Map.prototype.delete);
  const mapForEach = bindThis(Map.prototype.forEach);
  const mapSize = bindThis(Object.getOwnPropertyDescriptor(Map.prototype, "size").get);
  const listeners = new HostMap();
  const pending = new HostMap();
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
      return toText(reason);
    } catch (_) {
      return "host call failed";
    }
  };

  // Settling a promise with an object looks up its "then", which page code could have
  // put on Object.prototype (or Array.prototype, Function.prototype) to take the
  // resolvers. An own "then" that is no function hides such a hook for that one lookup.
  const settle = (resolve, value) => {
    const shielded =
      value !== null && (typeof value === "object" || typeof value === "function") && !hasOwn(value, "then");
    if (shielded) defineProperty(value, "then", { value: undefined, configurable: true, writable: true });
    resolve(value);
    if (shielded) deleteProperty(value, "then");
  };

  const rejected = (reason) => new HostPromise((_, reject) => reject(reason));

  function invoke(command, args) {
    const id = nextCall++;
    let message;
    try {
      const text = stringify(args === undefined ? {} : args);
      // The name and the id are written out by hand: neither ever passes through
      // anything page code could have replaced (such as a toJSON method).
      const head = '["' + pageName + '",' + id + "," + stringify(toText(command)) + "]";
      message = head + "\n" + (text === undefined ? "{}" : text);
    } catch (error) {
      return rejected(asText(error));
    }
    return new HostPromise((resolve, reject) => {
      mapSet(pending, id, { resolve, reject });
      try {
        post(message);
      } catch (error) {
        mapDelete(pending, id);
        reject(asText(error));
      }
    });
  }

  function answer(to, id, text) {
    if (to !== pageName) return;
    const call = mapGet(pending, id);
    if (!call) return;
    mapDelete(pending, id);
    let envelope;
    try {
      envelope = parse(text);
    } catch (_) {
      call.reject(noAnswer);
      return;
    }
    if (envelope && envelope.ok === true) settle(call.resolve, envelope.value);
    else call.reject(envelope && typeof envelope.error === "string" ? envelope.error : noAnswer);
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return rejected("listen: handler is not a function");
    const name = toText(event);
    const id = nextId++;
    let set = mapGet(listeners, name);
    if (!set) {
      set = new HostMap();
      mapSet(listeners, name, set);
    }
    mapSet(set, id, handler);
    const unlisten = () => {
      const current = mapGet(listeners, name);
      if (!current) return;
      mapDelete(current, id);
      if (mapSize(current) === 0) mapDelete(listeners, name);
    };
    return new HostPromise((resolve) => settle(resolve, unlisten));
  }

  function emit(event, payload) {
    const name = toText(event);
    const set = mapGet(listeners, name);
    if (!set) return;
    // The handlers of this moment: one that a handler adds or removes counts from the
    // next event on.
    const current = [];
    let count = 0;
    mapForEach(set, (handler) => {
      defineProperty(current, count++, { value: handler, enumerable: true });
    });
    for (let i = 0; i < count; i++) {
      try {
        current[i]({ event: name, payload });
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
