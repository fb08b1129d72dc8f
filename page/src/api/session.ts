/**
 * The page's side of the session: the token pair is kept by the host as text
 * that only the page reads. This module holds what the start-up needs (is there
 * a session at all); sign-in, renewal and sign-out build on it.
 */
import { tokensClear, tokensLoad } from "../bridge/host";
import { isRecord } from "../bridge/records";

export interface StoredToken {
  token: string;
  expiration: string;
}

export interface TokenPair {
  accessToken: StoredToken;
  refreshToken: StoredToken;
}

/** A token counts as expired from this long before its expiry on. */
export const EXPIRY_MARGIN_MS = 30_000;

/** The stored pair, or null when nothing (or nothing readable) is stored. Host failures reach the caller. */
export async function loadTokens(): Promise<TokenPair | null> {
  const text = await tokensLoad();
  if (!text) return null;
  try {
    return JSON.parse(text) as TokenPair | null;
  } catch {
    return null;
  }
}

export function clearTokens(): Promise<void> {
  return tokensClear();
}

/** A token whose expiry cannot be read counts as expired. */
export function isExpired(token: StoredToken, now = Date.now()): boolean {
  const expiresAt = Date.parse(token.expiration);
  if (Number.isNaN(expiresAt)) return true;
  return now >= expiresAt - EXPIRY_MARGIN_MS;
}

/**
 * Whether a session exists: a pair is stored and at least one of its tokens is
 * still usable. Sends nothing and clears nothing. A stored pair without both
 * token objects is a failure, which the caller logs before showing sign-in.
 */
export async function hasSession(): Promise<boolean> {
  const pair: unknown = await loadTokens();
  if (pair === null || pair === undefined) return false;
  if (!isRecord(pair) || !isRecord(pair.accessToken) || !isRecord(pair.refreshToken)) {
    throw new TypeError("stored session has no token pair");
  }
  const access = pair.accessToken as unknown as StoredToken;
  const refresh = pair.refreshToken as unknown as StoredToken;
  return !isExpired(refresh) || !isExpired(access);
}

/**
 * Ends the session. The web API's logout request is added together with the
 * web API client; removing the stored pair is what ends the session here.
 */
export async function signOut(): Promise<void> {
  await clearTokens();
}
