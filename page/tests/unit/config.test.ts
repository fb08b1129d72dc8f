// @vitest-environment node
import { describe, expect, it } from "vitest";
import { apiBaseUrl, stripTrailingSlash } from "../../src/config";
import { DEFAULT_API_BASE_URL, apiBaseUrlSetting } from "../../vite.config.ts";

describe("web API address setting", () => {
  it.each([
    "https://api.example.cat/api/v2",
    "https://api.example.cat/api/v2/",
    "https://api.example.cat:8443/korvanel/api/v2",
    "http://localhost:3000/api/v2",
  ])("accepts %s", (value) => {
    expect(apiBaseUrlSetting(value)).toBe(value);
  });

  it.each([
    "http://api.example.cat/api/v2",
    "http://127.0.0.1:3000/api/v2",
    "https://api.example.cat/api/v1",
    "api.example.cat/api/v2",
    "",
  ])("stops the build for %s", (value) => {
    expect(() => apiBaseUrlSetting(value)).toThrow(/KORVANEL_API_BASE_URL/);
  });

  it("drops one trailing slash at start, so paths append without a double slash", () => {
    expect(stripTrailingSlash("https://a.cat/api/v2/")).toBe("https://a.cat/api/v2");
    expect(stripTrailingSlash("https://a.cat/api/v2")).toBe("https://a.cat/api/v2");
    expect(apiBaseUrl).toBe(stripTrailingSlash(process.env.KORVANEL_API_BASE_URL ?? DEFAULT_API_BASE_URL));
    expect(`${apiBaseUrl}/sync/status`).not.toMatch(/v2\/\//);
  });
});
