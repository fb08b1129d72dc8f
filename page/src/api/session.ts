/**
 * The page's side of the session. The token pair is kept by the host as text
 * that only the page reads; every use reads it anew, so no token lives in the
 * page's memory between calls.
 *
 * Several requests often start together (the main screen's first loads), and
 * the web API may hand out a new refresh token with every refresh and refuse
 * the old one afterwards. So the steps that change the stored pair (a refresh,
 * handling a refused request, storing a new pair, clearing it) run one at a
 * time, and a request that finds the access token expired while a refresh is
 * under way waits for that refresh and shares its result instead of sending a
 * second one with a refresh token that may be spent by then.
 */
import { apiBaseUrl } from "../config";
import { tokensClear, tokensLoad, tokensSave } from "../bridge/host";
import { isRecord } from "../bridge/records";
import { ApiError, apiRequest, isApiError } from "./request";

export interface StoredToken {
  /** The bearer token text. */
  token: string;
  /** Its expiry exactly as the web API sent it. */
  expiration: string;
}

export interface TokenPair {
  accessToken: StoredToken;
  refreshToken: StoredToken;
}

/** The user has to sign in again. The message is for logs only; screens hand over to sign-in. */
export class SessionExpiredError extends Error {
  constructor() {
    super("Session expired");
    this.name = "SessionExpiredError";
  }
}

/** A token counts as expired from this long before its expiry on. */
export const EXPIRY_MARGIN_MS = 30_000;

export const WRONG_CREDENTIALS = "Correu o contrasenya incorrectes.";
export const ACCOUNT_SUSPENDED = "El teu compte està suspès. Contacta amb l’administrador de Korvanel.";

/** The failure of a sign-in or refresh answer without both tokens; never quotes the answer. */
export const NO_TOKEN_PAIR = "the web API's answer holds no token pair";

function isStoredToken(value: unknown): value is StoredToken {
  return isRecord(value) && typeof value.token === "string" && typeof value.expiration === "string";
}

function isTokenPair(value: unknown): value is TokenPair {
  return isRecord(value) && isStoredToken(value.accessToken) && isStoredToken(value.refreshToken);
}

/**
 * The web API's sign-in or refresh answer as the pair the host keeps, field by
 * field and in the stored key order. An answer without both token objects is a
 * failure of its own kind (neither `ApiError` nor `SessionExpiredError`).
 */
export function toTokenPair(answer: unknown): TokenPair {
  const token = (value: unknown): StoredToken | null =>
    isRecord(value) && typeof value.value === "string" && typeof value.expiresAt === "string"
      ? { token: value.value, expiration: value.expiresAt }
      : null;
  const accessToken = isRecord(answer) ? token(answer.accessToken) : null;
  const refreshToken = isRecord(answer) ? token(answer.refreshToken) : null;
  if (!accessToken || !refreshToken) throw new TypeError(NO_TOKEN_PAIR);
  return { accessToken, refreshToken };
}

export function saveTokens(pair: TokenPair): Promise<void> {
  return tokensSave(JSON.stringify(pair));
}

/**
 * The stored pair, or null when nothing usable is stored: no text, a text that
 * is not JSON, or JSON that is not a token pair (a pair that cannot be read can
 * never be renewed, so it is treated like no session at all). Host failures
 * reach the caller.
 */
export async function loadTokens(): Promise<TokenPair | null> {
  const text = await tokensLoad();
  if (!text) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  return isTokenPair(parsed) ? parsed : null;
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
 * still usable. Sends nothing, renews nothing and clears nothing.
 */
export async function hasSession(): Promise<boolean> {
  const pair = await loadTokens();
  if (!pair) return false;
  return !isExpired(pair.refreshToken) || !isExpired(pair.accessToken);
}

// Steps that change the stored pair run one after another, in the order they were asked for.
let storeQueue: Promise<unknown> = Promise.resolve();

function oneAtATime<T>(step: () => Promise<T>): Promise<T> {
  const run = storeQueue.then(step);
  storeQueue = run.catch(() => undefined);
  return run;
}

let refreshUnderWay: Promise<string> | null = null;

/** Signs in; the new pair replaces whatever was stored. */
export async function signIn(email: string, password: string): Promise<void> {
  let answer: unknown;
  try {
    answer = await apiRequest(`${apiBaseUrl}/auth/login`, { method: "POST", body: { email, password } });
  } catch (failure) {
    if (isApiError(failure, 401)) throw new ApiError(401, WRONG_CREDENTIALS);
    if (isApiError(failure, 403)) throw new ApiError(403, ACCOUNT_SUSPENDED);
    throw failure;
  }
  const pair = toTokenPair(answer);
  await oneAtATime(() => saveTokens(pair));
}

/**
 * The access token to send with an authenticated request, renewing the pair
 * first when the access token has run out.
 */
export async function validAccessToken(): Promise<string> {
  return (await accessTokenToSend()).token;
}

/**
 * As `validAccessToken`, and whether the token comes from a renewal made just
 * now for this request (its own or one it joined). The web API cannot count
 * such a token as expired, so a refusal of it is no clock difference.
 */
export async function accessTokenToSend(): Promise<{ token: string; renewed: boolean }> {
  const pair = await loadTokens();
  if (!pair) throw new SessionExpiredError();
  if (!isExpired(pair.accessToken)) return { token: pair.accessToken.token, renewed: false };
  return { token: await sharedRefresh(), renewed: true };
}

/** Joins the refresh under way, or queues a new one. */
function sharedRefresh(): Promise<string> {
  if (refreshUnderWay) return refreshUnderWay;
  const refresh = oneAtATime(refreshStep);
  refreshUnderWay = refresh;
  const done = () => {
    if (refreshUnderWay === refresh) refreshUnderWay = null;
  };
  refresh.then(done, done);
  return refresh;
}

/**
 * Reads the pair again first: the refresh before this one, or a sign-in, may
 * have stored a usable pair while this one waited its turn.
 */
async function refreshStep(): Promise<string> {
  const pair = await loadTokens();
  if (!pair) throw new SessionExpiredError();
  if (!isExpired(pair.accessToken)) return pair.accessToken.token;
  return renew(pair);
}

/** Buys a new pair with the stored refresh token; a refused or expired one ends the session. */
async function renew(pair: TokenPair): Promise<string> {
  if (isExpired(pair.refreshToken)) {
    await clearTokens();
    throw new SessionExpiredError();
  }
  let answer: unknown;
  try {
    answer = await apiRequest(`${apiBaseUrl}/auth/refresh`, { bearer: pair.refreshToken.token });
  } catch (failure) {
    if (isApiError(failure, 401) || isApiError(failure, 403)) {
      await clearTokens();
      throw new SessionExpiredError();
    }
    // Network, server and host failures keep the pair, so the next request tries again.
    throw failure;
  }
  const renewed = toTokenPair(answer);
  await saveTokens(renewed);
  return renewed.accessToken.token;
}

/** What a request refused with 401 does next. */
export type AfterRefusal =
  /** The stored pair is another one by now: send again with it. */
  | "resend"
  /** The pair was renewed because of this refusal: send again with the new one. */
  | "renewed"
  /** The pair keeps changing under this request: stop, with the refusal as its failure. */
  | "giveUp";

/**
 * Called when the web API refused an authenticated request with 401 (`sent` is
 * the token it carried). If the stored pair has been renewed meanwhile, the
 * refusal says nothing about the new pair. If the refused token is still the
 * stored one, the web API may judge its expiry by a clock ahead of ours: the
 * pair is renewed, once per request (`mayRenew`), whatever the page's clock
 * says. A refused renewal, or a refusal of the token the request itself
 * renewed, ends the session: the pair is cleared before `SessionExpiredError`
 * is raised, so that a session error never leaves a working pair stored.
 */
export function afterRefusal(sent: string, { mayRenew, lastTry }: { mayRenew: boolean; lastTry: boolean }): Promise<AfterRefusal> {
  return oneAtATime(async () => {
    const pair = await loadTokens();
    // Ended meanwhile (sign-out, another request's refused renewal): nothing left to clear.
    if (!pair) throw new SessionExpiredError();
    if (pair.accessToken.token !== sent) return lastTry ? "giveUp" : "resend";
    if (!mayRenew || lastTry) {
      await clearTokens();
      throw new SessionExpiredError();
    }
    await renew(pair);
    return "renewed";
  });
}

/**
 * Ends the session on the web API (its failures do not matter: the session
 * ends here either way) and removes the pair. Removing the pair is the one
 * failure reported.
 */
export async function signOut(): Promise<void> {
  try {
    const token = await validAccessToken();
    await apiRequest(`${apiBaseUrl}/auth/logout`, { method: "DELETE", bearer: token });
  } catch {
    // Signing out of a web API that cannot be reached, or of an already ended session, still signs out here.
  }
  await oneAtATime(clearTokens);
}
