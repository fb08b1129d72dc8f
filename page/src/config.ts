/**
 * Settings fixed when the page is built (see vite.config.ts). The web API's
 * address comes from KORVANEL_API_BASE_URL at build time.
 */
declare const __KORVANEL_API_BASE_URL__: string;

/** The web API's address, ending in "/api/v2"; one trailing slash is dropped so paths append cleanly. */
export const apiBaseUrl: string = stripTrailingSlash(__KORVANEL_API_BASE_URL__);

export function stripTrailingSlash(url: string): string {
  return url.endsWith("/") ? url.slice(0, -1) : url;
}
