import { test } from 'node:test'
import assert from 'node:assert/strict'
import { client, useService, ISO_FORM } from './fixtures.mjs'

let svc
let call
useService((s) => {
  svc = s
  call = client(s)
})

const login = (account = svc.accounts.active) => call('POST', '/auth/login', { body: account })
const refresh = (token) => call('GET', '/auth/refresh', { token })
const settings = (token) => call('GET', '/settings', { token })

test('sign-in answers a token pair, or the status that says why not', async () => {
  const cases = [
    { name: 'active account', body: () => svc.accounts.active, status: 200 },
    { name: 'e-mail in other case', body: () => ({ ...svc.accounts.active, email: svc.accounts.active.email.toUpperCase() }), status: 200 },
    { name: 'wrong password', body: () => ({ ...svc.accounts.active, password: 'nope' }), status: 401, code: 'INVALID_CREDENTIALS' },
    { name: 'unknown e-mail', body: () => ({ email: 'nobody@example.test', password: 'x' }), status: 401, code: 'INVALID_CREDENTIALS' },
    { name: 'suspended account', body: () => svc.accounts.suspended, status: 403, code: 'ACCOUNT_SUSPENDED' },
    { name: 'suspended, wrong password', body: () => ({ ...svc.accounts.suspended, password: 'nope' }), status: 401 },
    { name: 'no password', body: () => ({ email: svc.accounts.active.email }), status: 400 },
  ]
  for (const c of cases) {
    const res = await call('POST', '/auth/login', { body: c.body() })
    assert.equal(res.status, c.status, c.name)
    if (c.code) assert.equal(res.json.code, c.code, c.name)
    if (c.status === 200) {
      for (const token of [res.json.accessToken, res.json.refreshToken]) {
        assert.equal(typeof token.value, 'string', c.name)
        assert.match(token.expiresAt, ISO_FORM, c.name)
      }
    } else {
      assert.equal(typeof res.json.message, 'string', c.name)
    }
  }
  const bad = await call('POST', '/auth/login', { raw: '{not json', headers: { 'Content-Type': 'application/json' } })
  assert.equal(bad.status, 400)
  assert.equal(bad.json.code, 'INVALID_JSON')
})

test('token lifetimes follow the settable lifetimes and the movable clock', async () => {
  svc.clock.freeze('2026-12-16T10:00:00.000Z')
  svc.setTokenLifetimes({ accessMs: 60_000, refreshMs: 3_600_000 })
  const { json } = await login()
  assert.equal(json.accessToken.expiresAt, '2026-12-16T10:01:00.000Z')
  assert.equal(json.refreshToken.expiresAt, '2026-12-16T11:00:00.000Z')
  assert.equal((await settings(json.accessToken.value)).status, 200)

  svc.clock.advance(59_999)
  assert.equal((await settings(json.accessToken.value)).status, 200, 'one millisecond before expiry')
  svc.clock.advance(1)
  const expired = await settings(json.accessToken.value)
  assert.equal(expired.status, 401, 'at expiry')
  assert.equal(expired.json.code, 'TOKEN_EXPIRED')

  const renewed = await refresh(json.refreshToken.value)
  assert.equal(renewed.status, 200)
  assert.equal(renewed.json.accessToken.expiresAt, '2026-12-16T10:02:00.000Z')
  assert.equal((await settings(renewed.json.accessToken.value)).status, 200)

  svc.clock.advance(3_600_000)
  assert.equal((await refresh(renewed.json.refreshToken.value)).status, 401, 'refresh token expired')
})

test('rotation spends a refresh token; reusing it revokes the whole family', async () => {
  const first = (await login()).json
  const second = (await refresh(first.refreshToken.value)).json
  assert.notEqual(second.refreshToken.value, first.refreshToken.value)
  assert.notEqual(second.accessToken.value, first.accessToken.value)
  // The first access token stays good until it expires: rotation only spends refresh tokens.
  assert.equal((await settings(first.accessToken.value)).status, 200)

  const reused = await refresh(first.refreshToken.value)
  assert.equal(reused.status, 401)
  assert.equal(reused.json.code, 'REFRESH_TOKEN_REUSED')
  for (const [name, res] of [
    ['first access token', await settings(first.accessToken.value)],
    ['rotated access token', await settings(second.accessToken.value)],
    ['rotated refresh token', await refresh(second.refreshToken.value)],
  ]) {
    assert.equal(res.status, 401, name)
  }
  // Another sign-in is another family and is untouched.
  const other = (await login()).json
  assert.equal((await settings(other.accessToken.value)).status, 200)
})

test('rotation and reuse detection can be switched off', async () => {
  svc.setRotation({ rotate: true, reuseDetection: false })
  let first = (await login()).json
  let second = (await refresh(first.refreshToken.value)).json
  assert.equal((await refresh(first.refreshToken.value)).status, 401, 'a spent token is still refused')
  assert.equal((await settings(second.accessToken.value)).status, 200, 'but the family lives on')
  assert.equal((await refresh(second.refreshToken.value)).status, 200)

  svc.setRotation({ rotate: false })
  first = (await login()).json
  second = (await refresh(first.refreshToken.value)).json
  assert.equal(second.refreshToken.value, first.refreshToken.value)
  assert.equal(second.refreshToken.expiresAt, first.refreshToken.expiresAt)
  assert.equal((await refresh(first.refreshToken.value)).status, 200)
})

test('each token works only where it belongs; logout and suspension end sessions', async () => {
  const pair = (await login()).json
  assert.equal((await settings(pair.refreshToken.value)).status, 401, 'refresh token as access token')
  assert.equal((await refresh(pair.accessToken.value)).status, 401, 'access token as refresh token')
  assert.equal((await settings()).status, 401, 'no token')
  assert.equal((await settings('made-up')).status, 401, 'unknown token')
  assert.equal((await call('GET', '/settings', { headers: { Authorization: `Basic ${pair.accessToken.value}` } })).status, 401)

  svc.suspend(svc.accounts.active.email)
  assert.equal((await refresh(pair.refreshToken.value)).status, 403, 'refresh of a suspended account')
  assert.equal((await settings(pair.accessToken.value)).status, 403)
  svc.suspend(svc.accounts.active.email, false)

  const out = await call('DELETE', '/auth/logout', { token: pair.accessToken.value })
  assert.equal(out.status, 204)
  assert.equal(out.text, '')
  assert.equal((await settings(pair.accessToken.value)).status, 401)
  assert.equal((await refresh(pair.refreshToken.value)).status, 401)
  assert.equal((await call('DELETE', '/auth/logout', { token: pair.accessToken.value })).status, 401)
})

test('tokens issued without a request, and revoked sessions', async () => {
  const pair = svc.issueTokens()
  assert.equal((await settings(pair.accessToken.value)).status, 200)
  svc.revokeSessions(svc.accounts.active.email)
  assert.equal((await settings(pair.accessToken.value)).status, 401)
})
