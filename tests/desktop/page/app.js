// The page the desktop tests run in the real window. It does nothing on its own (not
// even "ui_ready"): the tests drive it through the control channel, so that they decide
// when the page reports ready.
(() => {
  const host = window.__KORVANEL__;
  const page = {
    bridge: typeof host,
    received: [],
    // Calls a command and records how the promise settled, including the type of a
    // rejection (the bridge must reject with plain strings).
    async call(command, args) {
      try {
        return { ok: true, value: await host.invoke(command, args) };
      } catch (error) {
        return { ok: false, error, type: typeof error, isError: error instanceof Error };
      }
    },
  };
  window.testPage = page;
  if (host) host.listen("test:echo", (event) => page.received.push(event));
})();
