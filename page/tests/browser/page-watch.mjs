// What every browser check watches on a page: script errors, console errors and any request
// that leaves the page's own origin. Returns the list the page's problems are collected in.
export function watchPage(page, origin) {
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
  });
  page.on("request", (request) => {
    if (!request.url().startsWith(origin + "/")) problems.push(`request outside the origin: ${request.url()}`);
  });
  return problems;
}

// A signed-in session's token pair as the host's keychain keeps it, issued by the stand-in.
export function storedPair(svc) {
  const answer = svc.issueTokens();
  return JSON.stringify({
    accessToken: { token: answer.accessToken.value, expiration: answer.accessToken.expiresAt },
    refreshToken: { token: answer.refreshToken.value, expiration: answer.refreshToken.expiresAt },
  });
}

// A browser context whose pages start with their clock standing at `time`, for checks that move
// the time themselves. The clock belongs to the context: stopped before any page is open, it
// stands from each page's first script. A clock that already runs in a page cannot be stopped at
// a chosen moment, since the call lands wherever that page's time has got to by then.
export async function stoppedClockContext(browser, options, time, hostFetch) {
  const context = await browser.newContext(options);
  await context.exposeFunction("__korvanelHttpFetch", hostFetch);
  await context.clock.install({ time });
  await context.clock.pauseAt(time);
  return context;
}
