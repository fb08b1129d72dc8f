import { test } from 'node:test'
import assert from 'node:assert/strict'
import { request } from 'node:http'
import { client, signedIn, useService } from './fixtures.mjs'

let svc
let call
useService((s) => {
  svc = s
  call = client(s)
})

const login = () => call('POST', '/auth/login', { body: svc.accounts.active })

test('a fault answers its status, body and reason phrase instead of the route', async () => {
  const cases = [
    { name: 'default body', fault: { status: 500 }, status: 500, statusText: 'Internal Server Error', json: { message: 'Injected fault', code: 'INJECTED' } },
    { name: 'raw HTML body', fault: { status: 502, body: '<html>Bad gateway</html>' }, status: 502, text: '<html>Bad gateway</html>' },
    { name: 'JSON body with code', fault: { status: 409, json: { error: 'B', code: 'X' } }, status: 409, json: { error: 'B', code: 'X' } },
    { name: 'own reason phrase', fault: { status: 429, statusText: 'Slow Down', body: '' }, status: 429, statusText: 'Slow Down', text: '' },
    { name: 'success with empty body', fault: { status: 204 }, status: 204, text: '' },
    { name: 'success with non-JSON body', fault: { status: 200, body: 'not json' }, status: 200, text: 'not json' },
    { name: 'repeated raw body', fault: { status: 200, body: 'ab', repeat: 3 }, status: 200, text: 'ababab' },
    { name: 'repeated body framed', fault: { status: 200, prefix: '[', body: '1,', repeat: 2, suffix: '1]' }, status: 200, text: '[1,1,1]' },
  ]
  for (const c of cases) {
    svc.fault('POST /auth/login', c.fault)
    const res = await login()
    assert.equal(res.status, c.status, c.name)
    if (c.statusText) assert.equal(res.statusText, c.statusText, c.name)
    if (c.json) assert.deepEqual(res.json, c.json, c.name)
    if (c.text !== undefined && c.status !== 204) assert.equal(res.text, c.text, c.name)
    svc.clearFault()
  }
  assert.equal((await login()).status, 200, 'cleared')
})

test('times limits a fault; "*" matches every route; a route key matches its pattern', async () => {
  svc.fault('POST /auth/login', { status: 500, times: 2 })
  assert.deepEqual([(await login()).status, (await login()).status, (await login()).status], [500, 500, 200])

  const { token } = await signedIn(svc)
  svc.fault('PATCH /devices/:id', { status: 418 })
  assert.equal((await call('PATCH', '/devices/abc', { token, body: { name: 'x' } })).status, 418)
  assert.equal((await call('PATCH', '/devices/def', { token, body: { name: 'x' } })).status, 418)

  svc.fault('*', { status: 503 })
  assert.equal((await call('GET', '/settings', { token })).status, 503)
  assert.equal((await call('GET', '/no/such/route', { token })).status, 503)
  assert.equal((await call('PATCH', '/devices/abc', { token, body: { name: 'x' } })).status, 418, 'a route of its own wins')
})

test('a delayed request answers late but normally', async () => {
  svc.fault('POST /auth/login', { delayMs: 300 })
  const started = Date.now()
  const res = await login()
  assert.equal(res.status, 200)
  assert.ok(Date.now() - started >= 290, 'waited')
})

test('a hung request waits until released; a release by route leaves other routes hung', async () => {
  const { token } = await signedIn(svc)
  svc.fault('GET /settings', { hang: true })
  svc.fault('GET /sync/waiting', { hang: true, status: 500 })
  let settled = false
  const pending = call('GET', '/settings', { token }).then((r) => ((settled = true), r))
  const other = call('GET', '/sync/waiting', { token })
  while (svc.hanging() < 2) await new Promise((r) => setTimeout(r, 10))
  await new Promise((r) => setTimeout(r, 100))
  assert.equal(settled, false)
  assert.equal(svc.requestsTo('GET /settings')[0].status, undefined, 'logged while open')

  assert.equal(svc.release('GET /settings'), 1)
  assert.equal((await pending).status, 200)
  assert.equal(svc.hanging('GET /sync/waiting'), 1)
  assert.equal(svc.release(), 1)
  assert.equal((await other).status, 500, 'a hung fault with a status answers it when released')
})

test('a dropped request gets no answer at all', async () => {
  svc.fault('POST /auth/login', { drop: true, times: 1 })
  await assert.rejects(login())
  assert.equal(svc.requestsTo('POST /auth/login')[0].status, 'dropped')
  assert.equal((await login()).status, 200)
})

test('the request log keeps method, path, query, headers and the raw body', async () => {
  const raw = '{"email":"anna@example.test",  "password":"korvanel-test"}'
  await call('POST', '/auth/login', { raw, headers: { 'Content-Type': 'application/json', 'X-Probe': 'p' } })
  const { token } = await signedIn(svc)
  await call('GET', '/file-events?page=2&limit=50', { token })
  await call('PATCH', '/devices/d%201', { token, body: { name: 'n' } })

  const [first] = svc.requests
  assert.equal(first.route, 'POST /auth/login')
  assert.equal(first.method, 'POST')
  assert.equal(first.path, '/auth/login')
  assert.equal(first.rawBody, raw, 'byte for byte, key order and spacing kept')
  assert.deepEqual(first.json, JSON.parse(raw))
  assert.equal(first.headers['x-probe'], 'p')
  assert.equal(first.status, 200)

  const [events] = svc.requestsTo('GET /file-events')
  assert.deepEqual(events.query, { page: '2', limit: '50' })
  assert.equal(events.headers.authorization, `Bearer ${token}`)
  assert.equal(events.rawBody, '')
  assert.equal(svc.requestsTo('PATCH /devices/:id')[0].path, '/devices/d%201')
  assert.equal(svc.requestsTo('PATCH /devices/:id')[0].status, 404)

  svc.clearRequests()
  assert.equal(svc.requests.length, 0)
})

test('browsers may call it: preflight and CORS headers', async () => {
  const res = await fetch(`${svc.apiBaseUrl}/auth/login`, { method: 'OPTIONS' })
  assert.equal(res.status, 204)
  assert.match(res.headers.get('access-control-allow-headers'), /Authorization/)
  assert.equal((await login()).headers.get('access-control-allow-origin'), '*')
  assert.equal(svc.requests.filter((r) => r.method === 'OPTIONS').length, 0)
})

test('it answers on IPv4 and IPv6 loopback at the same port', async () => {
  for (const host of ['127.0.0.1', '::1']) {
    const status = await new Promise((resolve, reject) => {
      const req = request({ host, port: svc.port, path: '/api/v2/settings', family: host.includes(':') ? 6 : 4 }, (res) => {
        res.resume()
        resolve(res.statusCode)
      })
      req.on('error', reject)
      req.end()
    })
    assert.equal(status, 401, host)
  }
  assert.equal(svc.url, `http://localhost:${svc.port}`)
})
