import { before, after, beforeEach } from 'node:test'
import { startService } from './service.mjs'

// Small helpers for the service's own tests.
export function client(svc) {
  return async function call(method, path, { token, body, raw, headers = {} } = {}) {
    const h = { ...headers }
    if (token) h.Authorization = `Bearer ${token}`
    let payload
    if (raw !== undefined) payload = raw
    else if (body !== undefined) {
      payload = JSON.stringify(body)
      h['Content-Type'] = 'application/json'
    }
    const res = await fetch(svc.apiBaseUrl + path, { method, headers: h, body: payload })
    const text = await res.text()
    let json
    try {
      json = text ? JSON.parse(text) : undefined
    } catch {
      json = undefined
    }
    return { status: res.status, statusText: res.statusText, text, json, headers: res.headers }
  }
}

export async function signedIn(svc) {
  const call = client(svc)
  const { json } = await call('POST', '/auth/login', { body: svc.accounts.active })
  return { call, tokens: json, token: json.accessToken.value }
}

export const factor = Number(process.env.KORVANEL_TIMEOUT_FACTOR) || 1

export async function waitFor(what, check, limitMs = 20_000) {
  const deadline = Date.now() + limitMs * factor
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

export const ISO_FORM = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/

// One service for a test file, back to its seeded state before each test; `use` receives it
// once it runs.
export function useService(use, options) {
  let svc
  before(async () => {
    svc = await startService(options)
    use(svc)
  })
  after(() => svc.stop())
  beforeEach(() => svc.reset())
}
