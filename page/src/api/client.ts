/**
 * The web API client. Requests go through the host's HTTP fetch service, never
 * through a connection of the page's own. Only the types and the server-identity
 * call that the start-up needs are here so far; until the client is complete
 * the call fails, and the start-up skips the server-address refresh.
 */
export interface ServerIdentity {
  deviceId: string;
  addresses?: string[] | null;
  folderId: string;
  folderLabel: string;
}

export const CLIENT_UNAVAILABLE = "web API client not available";

export async function getServerIdentity(): Promise<ServerIdentity> {
  throw CLIENT_UNAVAILABLE;
}
