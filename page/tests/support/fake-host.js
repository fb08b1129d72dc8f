/*
 * A stand-in for the native host's `window.__KORVANEL__`, with the same contract:
 * invoke(command, args) resolves with the answer or rejects with a plain text;
 * listen(event, handler) resolves with an unlisten function and handlers get
 * {event, payload}. Answers come from a fixture (tests/fixtures/*.json):
 *
 *   "host": { "<command>": <answer> }, where <answer> is
 *     {"ok": true, "value": ...} | {"ok": false, "error": "text"} | {"hang": true}
 *     or a list of those, used in turn (the last one repeats); an answer may
 *     carry "delayMs" to settle later.
 *   Commands not listed answer {"ok": true, "value": null}.
 *
 * Arguments and payloads pass through JSON, as they do on the real channel, so
 * a key set to undefined is absent on the host side just as it would be there.
 *
 * This file is a plain script: Chromium tests inject it as an init script, and
 * unit tests import it. Either way it defines globalThis.createKorvanelFakeHost.
 */
(function (root) {
  function roundTrip(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function createKorvanelFakeHost(fixture) {
    var answers = Object.assign({}, (fixture && fixture.host) || {});
    var used = {};
    var calls = [];
    var listeners = [];
    var overrides = {};

    function nextAnswer(command) {
      var answer = Object.prototype.hasOwnProperty.call(answers, command) ? answers[command] : { ok: true, value: null };
      if (!Array.isArray(answer)) return answer;
      var index = used[command] || 0;
      used[command] = index + 1;
      return answer[Math.min(index, answer.length - 1)];
    }

    var bridge = {
      invoke: function (command, args) {
        var sent = roundTrip(args === undefined ? {} : args);
        calls.push({ command: command, args: sent });
        if (Object.prototype.hasOwnProperty.call(overrides, command)) {
          try {
            return Promise.resolve(overrides[command](sent)).then(roundTrip, function (error) {
              throw typeof error === "string" ? error : String(error);
            });
          } catch (error) {
            return Promise.reject(String(error));
          }
        }
        var answer = nextAnswer(command);
        if (answer && answer.hang) return new Promise(function () {});
        var delay = (answer && answer.delayMs) || 0;
        var settle = function (resolve, reject) {
          if (answer && answer.ok === false) reject(String(answer.error));
          else resolve(roundTrip(answer ? answer.value : null));
        };
        return new Promise(function (resolve, reject) {
          if (delay > 0) setTimeout(function () { settle(resolve, reject); }, delay);
          else settle(resolve, reject);
        });
      },
      listen: function (event, handler) {
        var entry = { event: event, handler: handler };
        listeners.push(entry);
        return Promise.resolve(function () {
          var at = listeners.indexOf(entry);
          if (at >= 0) listeners.splice(at, 1);
        });
      },
      emit: function (event, payload) {
        var record = { event: event, payload: roundTrip(payload === undefined ? null : payload) };
        listeners.slice().forEach(function (entry) {
          if (entry.event === event) entry.handler(record);
        });
      },
    };

    return {
      bridge: bridge,
      calls: calls,
      emit: bridge.emit,
      /** Replaces the answer of one command: a function of the sent args returning a value or a promise. */
      answer: function (command, fn) {
        overrides[command] = fn;
      },
      listenerCount: function (event) {
        return listeners.filter(function (entry) { return entry.event === event; }).length;
      },
      commands: function () {
        return calls.map(function (c) { return c.command; });
      },
    };
  }

  /** Installs a fixture into a window: local storage first, then the bridge. */
  function installKorvanelFixture(win, fixture) {
    var host = createKorvanelFakeHost(fixture);
    try {
      win.localStorage.clear();
      var storage = (fixture && fixture.storage) || {};
      Object.keys(storage).forEach(function (key) {
        if (storage[key] !== null) win.localStorage.setItem(key, storage[key]);
      });
    } catch {
      // Storage can be unavailable on about:blank; the page itself then runs without it.
    }
    win.__KORVANEL__ = host.bridge;
    win.__fakeHost = host;
    return host;
  }

  root.createKorvanelFakeHost = createKorvanelFakeHost;
  root.installKorvanelFixture = installKorvanelFixture;
})(globalThis);
