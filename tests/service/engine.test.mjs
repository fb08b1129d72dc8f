// The server engine against a second, plain Syncthing that plays the user's computer.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { once } from 'node:events'
import { createServer as createHttpServer } from 'node:http'
import { createServer } from 'node:net'
import { startService } from './service.mjs'
import { ServerEngine, freeLoopbackPort, processesOfHome } from './engine.mjs'
import { signedIn, waitFor } from './fixtures.mjs'

let svc
let computer
before(async () => {
  svc = await startService({ engine: true })
  computer = await new ServerEngine({ folderId: svc.identity.folderId }).start()
})
after(async () => {
  await computer?.stop()
  await svc?.stop()
})

const eventsOf = (path) => svc.state().events.filter((e) => e.filePath === path)

test('a claimed computer is shared the server folder and files travel both ways', async (t) => {
  const { call, token } = await signedIn(svc)
  const identity = (await call('GET', '/devices/server-identity', { token })).json
  assert.equal(identity.deviceId, svc.engine.deviceId)
  assert.deepEqual(identity.addresses, [svc.engine.address])
  assert.match(identity.addresses[0], /^tcp:\/\/127\.0\.0\.1:\d+$/)

  assert.equal((await call('POST', '/devices/claim', { token, body: { syncthingId: computer.deviceId, name: 'Portàtil' } })).status, 201)
  const devices = await svc.engine.rest('GET', '/rest/config/devices')
  assert.equal(devices.find((d) => d.deviceID === computer.deviceId)?.name, 'Portàtil')
  const folder = await svc.engine.rest('GET', `/rest/config/folders/${identity.folderId}`)
  assert.ok(folder.devices.some((d) => d.deviceID === computer.deviceId), 'folder shared with the claimed device')
  assert.equal(folder.path, svc.serverFolder)

  // The computer's side, as the program does it: the server device, then the folder.
  await computer.shareWith(identity.deviceId, 'Korvanel', identity.addresses)
  await waitFor('the engines to connect', async () => {
    const { connections } = await svc.engine.rest('GET', '/rest/system/connections')
    return connections[computer.deviceId]?.connected
  })

  await t.test('a file written into the server folder becomes an added event with a status', async () => {
    mkdirSync(join(svc.serverFolder, 'Client A'), { recursive: true })
    writeFileSync(join(svc.serverFolder, 'Client A', 'hola.txt'), 'hola')
    const [event] = await waitFor('the added event', () => eventsOf('/Client A/hola.txt').length && eventsOf('/Client A/hola.txt'))
    assert.equal(event.action, 'added')
    assert.equal(event.fileName, 'hola.txt')
    assert.equal(event.workspaceId, 'Client A')
    assert.equal(event.actorName, null, 'written on the server side')
    const { items } = (await call('POST', '/sync/status', { token, body: { paths: ['/Client A/hola.txt'] } })).json
    assert.equal(items['/Client A/hola.txt'].fileId, event.fileId)
    assert.equal(items['/Client A/hola.txt'].notification.state, 'pending', 'it waits in its client batch')
    const { items: batches } = (await call('GET', '/sync/waiting', { token })).json
    assert.deepEqual(batches[0].files.map((f) => f.path), ['/Client A/hola.txt'])
    await waitFor('the file on the computer', () => existsSync(join(computer.folder, 'Client A', 'hola.txt')))
  })

  await t.test('a file from the computer arrives as an event; changes and deletions follow', async () => {
    mkdirSync(join(computer.folder, 'Client B'), { recursive: true })
    writeFileSync(join(computer.folder, 'Client B', 'factura.pdf'), 'pdf')
    const [arrival] = await waitFor('the arrival', () => eventsOf('/Client B/factura.pdf').length === 1 && eventsOf('/Client B/factura.pdf'))
    assert.equal(arrival.actorName, svc.accounts.active.name, 'sent by the claimed computer of this account')
    assert.equal(svc.state().statuses['/Client B/factura.pdf'].addedBy, svc.accounts.active.name)
    assert.equal(readFileSync(join(svc.serverFolder, 'Client B', 'factura.pdf'), 'utf8'), 'pdf')
    assert.ok(!svc.state().events.some((e) => e.fileName.startsWith('.')), 'no temporary or marker files')

    writeFileSync(join(computer.folder, 'Client B', 'factura.pdf'), 'pdf, second version')
    await waitFor('the change', () => eventsOf('/Client B/factura.pdf').some((e) => e.action === 'modified'))
    rmSync(join(svc.serverFolder, 'Client A', 'hola.txt'))
    await waitFor('the deletion', () => eventsOf('/Client A/hola.txt').some((e) => e.action === 'deleted'))
    assert.equal(svc.state().statuses['/Client A/hola.txt'], undefined)
    assert.deepEqual(svc.state().batches.map((b) => b.workspaceId), ['Client B'], 'a deleted file leaves its batch')
  })

  await t.test('a reset forgets the claimed device on the engine and keeps the files known', async () => {
    await svc.reset()
    const folderAfter = await svc.engine.rest('GET', `/rest/config/folders/${identity.folderId}`)
    assert.deepEqual(folderAfter.devices.map((d) => d.deviceID), [svc.engine.deviceId])
    assert.deepEqual(svc.state().events, [])
    assert.ok(svc.state().statuses['/Client B/factura.pdf'], 'files in the folder keep a status')
  })
})

test('the command line prints where it is and stops its engine on SIGTERM', async () => {
  const cli = join(dirname(fileURLToPath(import.meta.url)), 'cli.mjs')
  const child = spawn(process.execPath, [cli, '--engine'], { stdio: ['ignore', 'pipe', 'inherit'] })
  let out = ''
  child.stdout.on('data', (d) => (out += d))
  await waitFor('ready', () => out.includes('ready\n'))
  const lines = Object.fromEntries(out.trim().split('\n').map((l) => l.split(/\s+(.*)/).slice(0, 2)))
  assert.match(lines.apiBaseUrl, /^http:\/\/localhost:\d+\/api\/v2$/)
  assert.equal(lines.email, svc.accounts.active.email)
  assert.equal(lines.password, svc.accounts.active.password)
  assert.ok(existsSync(lines.folder))
  const res = await fetch(`${lines.apiBaseUrl}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: lines.email, password: lines.password }),
  })
  assert.equal(res.status, 200)

  const home = join(dirname(lines.folder), 'engine-home')
  assert.ok(processesOfHome(home).length > 0, 'its engine runs')
  child.kill('SIGTERM')
  const [code] = await once(child, 'exit')
  assert.equal(code, 0)
  assert.deepEqual(processesOfHome(home), [], 'no engine left behind')
  assert.equal(existsSync(lines.folder), false, 'its temporary folders are gone')
})

// The kernel's SIGTERM reaches the engine's monitor while the killed process is going away;
// on a busy machine the monitor only acts once that process is gone altogether, with nothing
// left of it (its pipes included). Freezing the engine's processes until then makes that
// order certain.
for (const { name, late } of [
  { name: 'an engine does not outlive a process that was killed outright', late: false },
  { name: 'an engine does not outlive a killed process when its monitor acts only after that process is gone', late: true },
]) {
  test(name, async () => {
    const script = `
      import { startService } from ${JSON.stringify(new URL('./service.mjs', import.meta.url).href)}
      const svc = await startService({ engine: true })
      process.stdout.write(svc.engine.home + '\\n')
      setInterval(() => {}, 1000)
    `
    const child = spawn(process.execPath, ['--input-type=module', '-e', script], { stdio: ['ignore', 'pipe', 'inherit'] })
    let out = ''
    child.stdout.on('data', (d) => (out += d))
    const home = (await waitFor('the engine home', () => out.includes('\n') && out)).trim()
    const engine = processesOfHome(home)
    assert.ok(engine.length > 0, 'its engine runs')
    const signalAll = (signal) => engine.forEach((pid) => process.kill(pid, signal))
    if (late) signalAll('SIGSTOP')
    try {
      child.kill('SIGKILL')
      await once(child, 'exit')
    } finally {
      if (late) signalAll('SIGCONT')
    }
    await waitFor('the engine to stop', () => processesOfHome(home).length === 0)
    rmSync(dirname(home), { recursive: true, force: true })
  })
}

// The engine's GUI port is picked before the engine starts and is free only until the engine
// binds it. Each case hands out GUI ports the way a busy machine can: the same number for
// every pick (two free ports picked one after the other can be one port), or one that
// something else takes first, with or without answering on it.
const listening = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)))
for (const { name, thief, duplicates } of [
  { name: 'every pick gives the same port', duplicates: true },
  { name: 'a web server took the first port picked', thief: () => createHttpServer((req, res) => res.writeHead(503).end()) },
  { name: 'a listener that never answers took the first port picked', thief: () => createServer() },
]) {
  test(`the server engine starts when ${name}`, async () => {
    const taker = thief?.()
    const connections = new Set()
    taker?.on('connection', (socket) => connections.add(socket))
    const taken = taker ? await listening(taker) : await freeLoopbackPort()
    const picks = []
    const engine = new ServerEngine({
      folderId: 'ports',
      choosePort: async () => {
        picks.push(duplicates || picks.length === 0 ? taken : await freeLoopbackPort())
        return picks.at(-1)
      },
    })
    try {
      await engine.start()
      assert.deepEqual(engine.takenPorts, taker ? [taken] : [])
      assert.equal(engine.guiPort, picks.at(-1))
      assert.equal((await engine.rest('GET', '/rest/system/status')).myID, engine.deviceId)
      const listen = Number(/^tcp:\/\/127\.0\.0\.1:(\d+)$/.exec(engine.address)?.[1])
      assert.ok(listen > 0 && listen !== engine.guiPort, `listens at ${engine.address}, GUI at ${engine.guiPort}`)
      const status = await engine.rest('GET', '/rest/system/status')
      assert.deepEqual(Object.values(status.connectionServiceStatus).map((l) => l.error), [null])
    } finally {
      await engine.stop()
      taker?.close()
      for (const socket of connections) socket.destroy()
    }
  })
}
