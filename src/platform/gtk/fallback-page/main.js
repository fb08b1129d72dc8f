// Stands in for the page when the program is built without it: it reports ready so
// that the window follows the usual show rules.
window.__KORVANEL__?.invoke("ui_ready", {}).catch(() => {});
