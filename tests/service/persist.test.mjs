// A stand-in that keeps its state in a folder starts again where it stopped: the same
// sessions, devices and events, the same server engine (device ID, shared devices) and folder.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startService, deviceIdFromSeed } from './service.mjs'
import { client, signedIn, waitFor } from './fixtures.mjs'

test('a restart with the same state folder keeps sessions, devices, events and the server engine', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'korvanel-kept-'))
  t.after(() => rmSync(dir, { recursive: true, force: true }))
  const computer = deviceIdFromSeed('kept-computer')

  let svc = await startService({ engine: true, stateDir: dir })
  const { call, tokens, token } = await signedIn(svc)
  assert.equal((await call('POST', '/devices/claim', { token, body: { syncthingId: computer, name: 'Portàtil' } })).status, 201)
  writeFileSync(join(svc.serverFolder, 'kept.txt'), 'kept')
  await waitFor('the added event', () => svc.state().events.some((e) => e.filePath === '/kept.txt'))
  const before = { deviceId: svc.engine.deviceId, folder: svc.serverFolder, events: svc.state().events }
  await svc.stop()

  svc = await startService({ engine: true, stateDir: dir })
  try {
    assert.equal(svc.engine.deviceId, before.deviceId, 'the server engine keeps its device ID')
    assert.equal(svc.serverFolder, before.folder)
    assert.deepEqual(svc.state().events, before.events)
    const again = client(svc)
    const devices = await again('GET', '/devices', { token })
    assert.equal(devices.status, 200, 'the access token of the earlier run still works')
    assert.deepEqual(devices.json.map((d) => d.syncthingId), [computer])
    assert.equal((await again('GET', '/auth/refresh', { token: tokens.refreshToken.value })).status, 200)
    const folder = await svc.engine.rest('GET', `/rest/config/folders/${svc.identity.folderId}`)
    assert.ok(folder.devices.some((d) => d.deviceID === computer), 'the folder is still shared with the claimed computer')
    assert.equal(svc.state().events.length, before.events.length, 'a file already known is no news')
  } finally {
    await svc.stop()
  }
})

test('an unreadable state file gives the seeded state', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'korvanel-kept-'))
  t.after(() => rmSync(dir, { recursive: true, force: true }))
  writeFileSync(join(dir, 'state.json'), '{not json')
  const svc = await startService({ stateDir: dir })
  try {
    const { call, token } = await signedIn(svc)
    assert.deepEqual((await call('GET', '/devices', { token })).json, [])
  } finally {
    await svc.stop()
  }
})
