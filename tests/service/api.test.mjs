import { test, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import { deviceIdFromSeed } from './service.mjs'
import { signedIn, useService, ISO_FORM } from './fixtures.mjs'

let svc
let call
let token
useService((s) => (svc = s))
beforeEach(async () => {
  svc.clock.freeze('2026-12-16T10:00:00.000Z')
  svc.setTokenLifetimes({ accessMs: 24 * 3_600_000 })
  ;({ call, token } = await signedIn(svc))
})

const get = (path) => call('GET', path, { token })
const post = (path, body) => call('POST', path, { token, body })

test('file events come newest first, page by page, until nextPage is null', async () => {
  for (let i = 0; i < 7; i++) {
    svc.clock.advance(1_000)
    svc.addFile(`/Client A/f${i}.pdf`)
  }
  const cases = [
    { query: 'page=1&limit=3', names: ['f6.pdf', 'f5.pdf', 'f4.pdf'], nextPage: 2 },
    { query: 'page=2&limit=3', names: ['f3.pdf', 'f2.pdf', 'f1.pdf'], nextPage: 3 },
    { query: 'page=3&limit=3', names: ['f0.pdf'], nextPage: null },
    { query: 'page=4&limit=3', names: [], nextPage: null },
    { query: 'page=1&limit=7', names: ['f6.pdf', 'f5.pdf', 'f4.pdf', 'f3.pdf', 'f2.pdf', 'f1.pdf', 'f0.pdf'], nextPage: null },
  ]
  for (const c of cases) {
    const res = await get(`/file-events?${c.query}`)
    assert.equal(res.status, 200, c.query)
    assert.deepEqual(res.json.items.map((e) => e.fileName), c.names, c.query)
    assert.equal(res.json.pagination.nextPage, c.nextPage, c.query)
  }
  for (const query of ['page=0&limit=3', 'page=1&limit=0', 'page=x&limit=3', 'page=1&limit=1001']) {
    assert.equal((await get(`/file-events?${query}`)).status, 400, query)
  }
  const [event] = (await get('/file-events?page=1&limit=1')).json.items
  assert.equal(event.action, 'added')
  assert.equal(event.filePath, '/Client A/f6.pdf')
  assert.equal(event.workspaceId, 'Client A')
  assert.equal(event.createdAt, '2026-12-16T10:00:07.000Z')
  assert.match(event.identifier, /\S/)
  assert.equal(event.fileId, svc.state().statuses['/Client A/f6.pdf'].fileId)
})

test('path statuses are keyed by each path exactly as sent', async () => {
  svc.addFile('/Client A/Informe.pdf', { addedBy: 'Marta' })
  svc.addFile('/Cafè/nota.txt') // precomposed è
  svc.addFile('/solt.txt')
  const decomposed = '/Cafe\u0300/nota.txt'
  const res = await post('/sync/status', { paths: ['/Client A/Informe.pdf', 'Client A/Informe.pdf', decomposed, '/solt.txt', '/none.pdf'] })
  assert.equal(res.status, 200)
  assert.deepEqual(Object.keys(res.json.items).sort(), ['/Client A/Informe.pdf', '/solt.txt', 'Client A/Informe.pdf', decomposed].sort())
  const status = res.json.items['/Client A/Informe.pdf']
  assert.equal(status.workspaceId, 'Client A')
  assert.equal(status.addedBy, 'Marta')
  assert.match(status.addedAt, ISO_FORM)
  assert.equal(res.json.items['/solt.txt'].workspaceId, null, 'a file in the root belongs to no client')
  assert.equal(res.json.items[decomposed].workspaceId, 'Cafè')
  svc.addFile('/Client A/odd.pdf', { addedAt: 'yesterday-ish' })
  assert.equal(svc.state().statuses['/Client A/odd.pdf'].addedAt, 'yesterday-ish', 'an unreadable time is kept for the page to cope with')

  svc.removeFile('/Client A/Informe.pdf', { actorName: 'Marta' })
  const [gone] = (await get('/file-events?page=1&limit=1')).json.items
  assert.deepEqual([gone.action, gone.filePath, gone.actorName], ['deleted', '/Client A/Informe.pdf', 'Marta'])
  assert.deepEqual((await post('/sync/status', { paths: ['/Client A/Informe.pdf'] })).json.items, {})

  for (const body of [{}, { paths: 'x' }, { paths: [1] }, { paths: Array(501).fill('/a') }]) {
    assert.equal((await post('/sync/status', body)).status, 400, JSON.stringify(body).slice(0, 40))
  }
})

test('a claimed device is listed, renamed under the same id, and the identity is a usable device id', async () => {
  const identity = (await get('/devices/server-identity')).json
  assert.match(identity.deviceId, /^[A-Z2-7]{7}(-[A-Z2-7]{7}){7}$/)
  assert.equal(identity.folderId, 'korvanel-anna')
  assert.equal(typeof identity.folderLabel, 'string')

  const syncthingId = deviceIdFromSeed('laptop')
  assert.equal((await post('/devices/claim', { syncthingId, name: 'Portàtil' })).status, 201)
  let devices = (await get('/devices')).json
  assert.equal(devices.length, 1)
  assert.deepEqual([devices[0].syncthingId, devices[0].name], [syncthingId, 'Portàtil'])
  const id = devices[0]._id

  assert.equal((await call('PATCH', `/devices/${id}`, { token, body: { name: 'Despatx' } })).status, 200)
  devices = (await get('/devices')).json
  assert.deepEqual(devices.map((d) => [d._id, d.name]), [[id, 'Despatx']])
  assert.equal((await post('/devices/claim', { syncthingId, name: 'Un altre' })).status, 201)
  assert.deepEqual((await get('/devices')).json.map((d) => [d._id, d.name]), [[id, 'Un altre']], 'a claim again renames')

  const failures = [
    ['PATCH', '/devices/unknown', { name: 'x' }, 404, 'DEVICE_NOT_FOUND'],
    ['PATCH', `/devices/${id}`, {}, 400],
    ['POST', '/devices/claim', { syncthingId: 'nonsense', name: 'x' }, 400, 'INVALID_DEVICE_ID'],
    ['POST', '/devices/claim', { syncthingId, name: '' }, 400],
  ]
  for (const [method, path, body, status, code] of failures) {
    const res = await call(method, path, { token, body })
    assert.equal(res.status, status, `${method} ${path} ${JSON.stringify(body)}`)
    if (code) assert.equal(res.json.code, code)
  }
})

test('notifying one file: preview, send, and the codes a real service answers', async () => {
  const { status } = svc.addFile('/Client A/a.pdf')
  svc.addFile('/Client A/b.pdf', { batch: true })
  const body = { workspaceId: 'Client A', fileIds: [status.fileId] }

  const preview = await post('/files/notify/preview', body)
  assert.equal(preview.status, 200)
  assert.equal(preview.json.recipients.length, 2)
  assert.ok(preview.json.recipients.every((r) => r.name && r.email))

  const sent = await post('/files/notify', body)
  assert.equal(sent.status, 200)
  assert.equal(sent.json.recipients.length, 2)
  const after = (await post('/sync/status', { paths: ['/Client A/a.pdf'] })).json.items['/Client A/a.pdf']
  assert.equal(after.notification.state, 'notified')
  assert.equal(after.emails.length, 2)
  for (const record of after.emails) {
    assert.deepEqual(record.statuses.map((s) => s.key), ['enqueued', 'sent'])
    assert.ok(record.statuses.every((s) => s.timestamp === '2026-12-16T10:00:00.000Z'))
  }
  const [event] = (await get('/file-events?page=1&limit=10')).json.items.filter((e) => e.fileName === 'a.pdf')
  assert.equal(event.notifications.length, 2, 'the event carries the mail of its file')

  const batched = svc.state().statuses['/Client A/b.pdf'].fileId
  svc.setRecipients('Client B', [])
  const { status: lonely } = svc.addFile('/Client B/c.pdf')
  svc.addMailStatus('/Client A/a.pdf', after.emails[0].email, 'error')
  const cases = [
    { name: 'already notified, but a mail failed: eligible again', path: '/files/notify/preview', body, status: 200 },
    { name: 'file in a waiting batch', path: '/files/notify', body: { workspaceId: 'Client A', fileIds: [batched] }, status: 422, code: 'FILE_NOT_ELIGIBLE' },
    { name: 'unknown file', path: '/files/notify', body: { workspaceId: 'Client A', fileIds: ['nope'] }, status: 404, code: 'FILE_NOT_FOUND' },
    { name: 'file of another client', path: '/files/notify', body: { workspaceId: 'Client B', fileIds: [status.fileId] }, status: 404 },
    { name: 'preview for a client without recipients', path: '/files/notify/preview', body: { workspaceId: 'Client B', fileIds: [lonely.fileId] }, status: 200 },
    { name: 'send to a client without recipients', path: '/files/notify', body: { workspaceId: 'Client B', fileIds: [lonely.fileId] }, status: 422, code: 'NO_RECIPIENTS' },
    { name: 'missing fileIds', path: '/files/notify', body: { workspaceId: 'Client A' }, status: 400 },
  ]
  for (const c of cases) {
    const res = await post(c.path, c.body)
    assert.equal(res.status, c.status, c.name)
    if (c.code) assert.equal(res.json.code, c.code, c.name)
    if (c.status >= 400) assert.equal(typeof res.json.message, 'string', c.name)
  }
  svc.setNotifyInProgress('Client A')
  for (const path of ['/files/notify/preview', '/files/notify']) {
    const res = await post(path, body)
    assert.equal(res.status, 409, path)
    assert.equal(res.json.code, 'NOTIFY_IN_PROGRESS', path)
  }
})

test('waiting batches: exclude, pause, send now, and leaving by themselves when due', async () => {
  const files = ['a', 'b', 'c'].map((n) => ({ path: `/Client A/${n}.pdf`, addedBy: 'Marta' }))
  svc.addWaitingBatch({ workspaceId: 'Client A', dueAt: '2026-12-16T10:10:00.000Z', files })
  svc.addWaitingBatch({ workspaceId: 'Client B', dueAt: '2026-12-16T12:00:00.000Z', files: [{ path: '/Client B/x.pdf' }] })
  let [a, b] = (await get('/sync/waiting')).json.items
  assert.equal(a.workspaceId, 'Client A')
  assert.equal(a.startedAt, '2026-12-16T10:00:00.000Z')
  assert.equal(a.dueAt, '2026-12-16T10:10:00.000Z')
  assert.equal(a.pausedUntil, null)
  assert.deepEqual(a.files.map((f) => f.path), files.map((f) => f.path))
  assert.equal(svc.state().statuses['/Client A/a.pdf'].notification.state, 'pending')

  assert.equal((await post('/files/notify/pending/exclude', { workspaceId: 'Client A', fileIds: [a.files[0].fileId] })).status, 204)
  ;[a] = (await get('/sync/waiting')).json.items
  assert.deepEqual(a.files.map((f) => f.path), ['/Client A/b.pdf', '/Client A/c.pdf'])
  assert.deepEqual(svc.state().statuses['/Client A/a.pdf'].notification, { state: 'not_notified', reason: 'excluded', backlog: false })

  assert.equal((await post('/files/notify/pending/pause', { workspaceId: 'Client A' })).status, 204)
  ;[a] = (await get('/sync/waiting')).json.items
  assert.equal(a.pausedUntil, '2026-12-16T11:00:00.000Z')
  svc.clock.advance(30 * 60_000)
  assert.equal((await get('/sync/waiting')).json.items.length, 2, 'a paused batch does not leave when due')

  const now = await post('/files/notify/pending', { workspaceId: 'Client A' })
  assert.deepEqual(now.json, { result: 'sent' })
  assert.deepEqual((await get('/sync/waiting')).json.items.map((x) => x.workspaceId), ['Client B'])
  const mailed = svc.state().statuses['/Client A/b.pdf']
  assert.equal(mailed.notification.state, 'notified')
  assert.equal(mailed.emails.length, 2)
  assert.deepEqual((await post('/files/notify/pending', { workspaceId: 'Client A' })).json, { result: 'nothing' })

  const missing = [
    ['/files/notify/pending/pause', { workspaceId: 'Client A' }],
    ['/files/notify/pending/exclude', { workspaceId: 'Client A', fileIds: ['x'] }],
  ]
  for (const [path, body] of missing) {
    const res = await post(path, body)
    assert.equal(res.status, 404, path)
    assert.equal(res.json.code, 'BATCH_NOT_FOUND', path)
  }

  ;[b] = (await get('/sync/waiting')).json.items
  svc.clock.set(b.dueAt)
  assert.deepEqual((await get('/sync/waiting')).json.items, [], 'due batch sent by itself')
  assert.equal(svc.state().statuses['/Client B/x.pdf'].notification.state, 'notified')
})

test('send now answers why nothing was sent', async () => {
  const cases = [
    { name: 'no recipients', setUp: () => svc.setRecipients('Client A', []), answer: { result: 'notSent', reason: 'no_members' } },
    { name: 'client mail off', setUp: () => svc.setClientMail(false), answer: { result: 'notSent', reason: 'notifications_disabled' } },
    { name: 'forced failure', setUp: () => svc.setSendOutcome('Client A', { result: 'failed' }), answer: { result: 'failed' }, reason: 'send_failed' },
  ]
  for (const c of cases) {
    await svc.reset()
    ;({ call, token } = await signedIn(svc))
    c.setUp()
    svc.addWaitingBatch({ workspaceId: 'Client A', files: [{ path: '/Client A/a.pdf' }] })
    const res = await post('/files/notify/pending', { workspaceId: 'Client A' })
    assert.deepEqual(res.json, c.answer, c.name)
    assert.deepEqual((await get('/sync/waiting')).json.items, [], c.name)
    const notification = svc.state().statuses['/Client A/a.pdf'].notification
    assert.deepEqual([notification.state, notification.reason], ['not_notified', c.reason ?? c.answer.reason], c.name)
  }
})

test('settings and moves', async () => {
  const cases = [[true, true], [false, false], ['true', 'true']]
  for (const [set, answered] of cases) {
    svc.setClientMail(set)
    assert.deepEqual((await get('/settings')).json, { clientMail: { enabled: answered } })
  }
  const { status } = svc.addFile('/Client A/a.pdf')
  assert.equal((await post('/sync/moves', { moves: [{ from: '/Client A/a.pdf', to: '/Client B/2024/a.pdf' }] })).status, 204)
  const items = (await post('/sync/status', { paths: ['/Client A/a.pdf', '/Client B/2024/a.pdf'] })).json.items
  assert.deepEqual(Object.keys(items), ['/Client B/2024/a.pdf'])
  assert.equal(items['/Client B/2024/a.pdf'].fileId, status.fileId)
  assert.equal(items['/Client B/2024/a.pdf'].workspaceId, 'Client B')
  assert.equal(svc.state().moves.length, 1)
  assert.equal((await post('/sync/moves', { moves: [{ from: '/a' }] })).status, 400)
})

test('the control API drives the same service over HTTP', async () => {
  const control = async (method, path, body) => {
    const res = await fetch(`${svc.url}/__control${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const text = await res.text()
    return { status: res.status, json: text ? JSON.parse(text) : undefined }
  }
  const info = await control('GET', '/info')
  assert.equal(info.json.apiBaseUrl, svc.apiBaseUrl)
  assert.equal(info.json.accounts.active.email, svc.accounts.active.email)

  const added = await control('POST', '/call', { method: 'addFile', args: ['/Client A/http.pdf'] })
  assert.equal(added.json.event.fileName, 'http.pdf')
  assert.equal((await get('/file-events?page=1&limit=5')).json.items[0].fileName, 'http.pdf')
  assert.equal((await control('POST', '/call', { method: 'stop', args: [] })).status, 400, 'only scenario methods')

  assert.equal((await control('POST', '/clock', { advance: 60_000 })).json.iso, '2026-12-16T10:01:00.000Z')
  await control('POST', '/fault', { route: 'GET /settings', status: 503, times: 1 })
  assert.equal((await get('/settings')).status, 503)
  assert.equal((await get('/settings')).status, 200)

  const log = await control('GET', `/requests?route=${encodeURIComponent('GET /settings')}`)
  assert.equal(log.json.length, 2)
  assert.deepEqual(log.json.map((r) => r.status), [503, 200])

  assert.equal((await control('POST', '/reset')).status, 204)
  assert.deepEqual((await control('GET', '/state')).json.events, [])
  assert.equal((await control('GET', '/requests')).json.length, 0)
  assert.equal((await control('GET', '/nothing')).status, 404)
})
