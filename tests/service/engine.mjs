// The server's engine: a real Syncthing on loopback with its own home, which shares the
// server folder with every claimed computer and reports what arrives in that folder.
//
// Nothing may reach beyond loopback, so the configuration is written before the first start:
// discovery, relays, NAT (and with it STUN), usage and crash reporting all off, and the only
// listen address is on 127.0.0.1.
import { spawn, execFileSync } from 'node:child_process'
import { closeSync, existsSync, mkdtempSync, mkdirSync, openSync, readFileSync, readSync, writeFileSync, readdirSync, readlinkSync, statSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes } from 'node:crypto'
import { isHiddenPath, toServerPath } from './paths.mjs'

const SYNCTHING = process.env.KORVANEL_SYNCTHING ?? '/usr/bin/syncthing'
const SETPRIV = '/usr/bin/setpriv'
const factor = Number(process.env.KORVANEL_TIMEOUT_FACTOR) || 1
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
// Port 0: the kernel picks the sync listener's port as the engine binds it, so nothing else
// can take that port first. The engine reports which one it got.
const LISTEN_ADDRESS = 'tcp://127.0.0.1:0'
// Starts of one engine on fresh GUI ports, each ended at once by a port found taken.
const STARTS = 5

// A port that was free on loopback a moment ago. Nothing holds it afterwards: until the
// engine binds it, the kernel may give it to anything else on the machine.
export function freeLoopbackPort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolvePort(port))
    })
  })
}

function setOption(config, name, value) {
  const pattern = new RegExp(`<${name}>[^<]*</${name}>`)
  if (!pattern.test(config)) throw new Error(`unexpected syncthing configuration: no <${name}>`)
  return config.replace(pattern, `<${name}>${value}</${name}>`)
}

function writeLoopbackConfig(home, { guiPort, apiKey }) {
  const file = join(home, 'config.xml')
  // A kept home keeps its keys (and so its device ID) and the devices it shares with; only
  // the ports and the API key are new on every start.
  if (!existsSync(file)) {
    execFileSync(SYNCTHING, ['generate', `--home=${home}`, '--no-default-folder', '--skip-port-probing'], { stdio: 'ignore' })
  }
  let config = readFileSync(file, 'utf8')
  config = config.replace(/<gui([^>]*)>\s*<address>[^<]*<\/address>\s*<apikey>[^<]*<\/apikey>/, (_, attrs) =>
    `<gui${attrs}>\n        <address>127.0.0.1:${guiPort}</address>\n        <apikey>${apiKey}</apikey>`)
  if (!config.includes(`<address>127.0.0.1:${guiPort}</address>`)) throw new Error('unexpected syncthing configuration: <gui>')
  const options = {
    listenAddress: LISTEN_ADDRESS,
    globalAnnounceEnabled: 'false',
    localAnnounceEnabled: 'false',
    relaysEnabled: 'false',
    natEnabled: 'false',
    startBrowser: 'false',
    urAccepted: '-1',
    autoUpgradeIntervalH: '0',
    crashReportingEnabled: 'false',
    stunKeepaliveStartS: '0',
    announceLANAddresses: 'false',
    restartOnWakeup: 'false',
  }
  for (const [name, value] of Object.entries(options)) config = setOption(config, name, value)
  writeFileSync(file, config, { mode: 0o600 })
}

// Pids of processes whose command line names this home: the monitor we spawned and the
// engine it started in a process group of its own. The home is private to this engine,
// so nothing else can match.
export function processesOfHome(home) {
  const pids = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue
    try {
      const exe = readlinkSync(`/proc/${name}/exe`)
      if (!exe.includes('syncthing')) continue
      const args = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')
      if (args.includes(`--home=${home}`)) pids.push(Number(name))
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return pids
}

export class ServerEngine {
  // `root`: a folder kept between runs for the engine's home, its log and (unless `folder`
  // is given) the server folder; without it a temporary folder that stop() removes.
  // `choosePort`: where the GUI port comes from (tests give ports that are taken).
  constructor({ root, folder, folderId, folderLabel = folderId, onArrived, onChanged, onRemoved, choosePort = freeLoopbackPort }) {
    this.kept = Boolean(root)
    this.root = root ? resolve(root) : mkdtempSync(join(tmpdir(), 'korvanel-service-'))
    mkdirSync(this.root, { recursive: true, mode: 0o700 })
    this.home = join(this.root, 'engine-home')
    this.logFile = join(this.root, 'engine.log')
    this.ownFolder = !folder
    this.folder = resolve(folder ?? join(this.root, 'server-folder'))
    this.folderId = folderId
    this.folderLabel = folderLabel
    this.apiKey = randomBytes(24).toString('base64url')
    this.handlers = { onArrived, onChanged, onRemoved }
    this.choosePort = choosePort
    // GUI ports that were found taken, one for each start given up.
    this.takenPorts = []
    // Reports run one after another, so that an arrival whose handler waits for the engine
    // is never overtaken by the removal of the same file.
    this.reports = Promise.resolve()
    this.known = new Map() // server path → "size:mtime"
    this.stopping = false
    this.child = null
  }

  get guiUrl() {
    return `http://127.0.0.1:${this.guiPort}`
  }

  get address() {
    return `tcp://127.0.0.1:${this.listenPort}`
  }

  async start() {
    mkdirSync(this.home, { recursive: true, mode: 0o700 })
    mkdirSync(this.folder, { recursive: true })
    // The GUI port has to be known before the start to reach the engine at all, so it is
    // picked here, and it is only free until the engine binds it. An engine that finds it
    // taken says so and exits at once; it is then started again on a fresh port.
    const deadline = Date.now() + 30_000 * factor
    for (let start = 1; ; start++) {
      this.guiPort = await this.choosePort()
      writeLoopbackConfig(this.home, { guiPort: this.guiPort, apiKey: this.apiKey })
      const logStart = this.#logSize()
      this.#spawn()
      const { status, error } = await this.#firstStatus(deadline)
      if (status) {
        this.deviceId = status.myID
        break
      }
      const taken = this.#logFrom(logStart).includes(`listen tcp 127.0.0.1:${this.guiPort}: bind: address already in use`)
      if (!taken || start >= STARTS) {
        throw new Error(`server engine did not start: ${error.message}\n${this.#logTail()}`)
      }
      this.takenPorts.push(this.guiPort)
      // The next start finds the home's database unlocked.
      this.killLeftovers()
      for (let i = 0; i < 50 && processesOfHome(this.home).length; i++) await sleep(100)
    }
    this.listenPort = await this.#listenPort(deadline)
    // A kept home still shares the folder with the computers claimed in earlier runs.
    const folderPath = `/rest/config/folders/${encodeURIComponent(this.folderId)}`
    const devices = this.kept ? ((await this.rest('GET', folderPath).catch(() => null))?.devices ?? []) : []
    if (!devices.some((d) => d.deviceID === this.deviceId)) devices.unshift({ deviceID: this.deviceId })
    await this.rest('PUT', folderPath, {
      id: this.folderId,
      label: this.folderLabel,
      path: this.folder,
      type: 'sendreceive',
      fsWatcherEnabled: true,
      fsWatcherDelayS: 1,
      rescanIntervalS: 60,
      devices,
    })
    // Files already in a given folder count as known: only what arrives later is news.
    for (const [key, stamp] of this.#walk()) this.known.set(key, stamp)
    this.#watch()
    return this
  }

  #spawn() {
    // setpriv (util-linux) makes the kernel send SIGTERM to the engine's monitor when the
    // thread that started it ends, however it ends (SIGKILL included, where no exit handler
    // runs); the monitor then stops the engine it started.
    //
    // The output goes to a file, never to a pipe into this process: the monitor logs the
    // signal before it passes it on, and once this process is gone a write into its pipe
    // would kill the monitor with SIGPIPE and leave the engine running on its own. On a
    // busy machine the monitor is often only scheduled after this process has gone.
    const serve = [SYNCTHING, 'serve', `--home=${this.home}`, '--no-browser', '--no-restart', '--logflags=0']
    const command = existsSync(SETPRIV) ? [SETPRIV, '--pdeathsig', 'SIGTERM', '--', ...serve] : serve
    const log = openSync(this.logFile, 'a', 0o600)
    try {
      this.child = spawn(command[0], command.slice(1), {
        env: {
          PATH: process.env.PATH ?? '/usr/bin:/bin',
          HOME: this.root,
          STNODEFAULTFOLDER: '1',
          STNOUPGRADE: '1',
          STHASHING: 'minio',
        },
        stdio: ['ignore', log, log],
      })
    } finally {
      closeSync(log)
    }
    this.exited = new Promise((r) => this.child.once('exit', r))
  }

  // The engine's first status answer; none, with the last error, when the engine ended
  // first or the deadline passed.
  async #firstStatus(deadline) {
    // Whatever took the port may accept a request and never answer it: the engine's end
    // ends the wait for that answer.
    const abort = (this.abort = new AbortController())
    this.exited.then(() => abort.abort(new Error('the engine exited')))
    for (;;) {
      try {
        return { status: await this.rest('GET', '/rest/system/status') }
      } catch (error) {
        if (this.child.exitCode !== null || this.child.signalCode !== null || Date.now() > deadline) return { error }
        await sleep(100)
      }
    }
  }

  // The port that the sync listener bound, once it has.
  async #listenPort(deadline) {
    for (;;) {
      const listener = (await this.rest('GET', '/rest/system/status')).connectionServiceStatus?.[LISTEN_ADDRESS]
      if (listener?.error) throw new Error(`server engine cannot listen: ${listener.error}`)
      for (const address of listener?.lanAddresses ?? []) {
        const port = Number(/^tcp:\/\/127\.0\.0\.1:(\d+)$/.exec(address)?.[1])
        if (port > 0) return port
      }
      if (Date.now() > deadline) throw new Error(`server engine did not listen: ${JSON.stringify(listener)}\n${this.#logTail()}`)
      await sleep(100)
    }
  }

  #logSize() {
    try {
      return statSync(this.logFile).size
    } catch {
      return 0
    }
  }

  // The log from byte `start` on.
  #logFrom(start) {
    let fd
    try {
      fd = openSync(this.logFile, 'r')
      const buffer = Buffer.alloc(Math.max(0, statSync(this.logFile).size - start))
      const length = readSync(fd, buffer, 0, buffer.length, start)
      return buffer.subarray(0, length).toString('utf8')
    } catch {
      return ''
    } finally {
      if (fd !== undefined) closeSync(fd)
    }
  }

  #logTail(chars = 20_000) {
    try {
      return readFileSync(this.logFile, 'utf8').slice(-chars)
    } catch {
      return ''
    }
  }

  async rest(method, path, body) {
    const res = await fetch(this.guiUrl + path, {
      method,
      headers: { 'X-API-Key': this.apiKey, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: this.stopping ? AbortSignal.abort() : this.abort?.signal,
    })
    const text = await res.text()
    if (!res.ok) throw new Error(`syncthing ${method} ${path}: ${res.status} ${text.trim()}`)
    return text ? JSON.parse(text) : null
  }

  // Adds a claimed computer and shares the server folder with it. The computer dials in
  // (the engine cannot discover it), so its address stays "dynamic".
  async shareWith(deviceId, name, addresses = ['dynamic']) {
    await this.rest('PUT', `/rest/config/devices/${encodeURIComponent(deviceId)}`, {
      deviceID: deviceId,
      name,
      addresses,
    })
    const folderPath = `/rest/config/folders/${encodeURIComponent(this.folderId)}`
    const folder = await this.rest('GET', folderPath)
    if (!folder.devices.some((d) => d.deviceID === deviceId)) {
      folder.devices.push({ deviceID: deviceId, introducedBy: '', encryptionPassword: '' })
      await this.rest('PUT', folderPath, folder)
    }
  }

  async forgetDevices() {
    const folderPath = `/rest/config/folders/${encodeURIComponent(this.folderId)}`
    const folder = await this.rest('GET', folderPath)
    folder.devices = folder.devices.filter((d) => d.deviceID === this.deviceId)
    await this.rest('PUT', folderPath, folder)
    for (const device of await this.rest('GET', '/rest/config/devices')) {
      if (device.deviceID !== this.deviceId) await this.rest('DELETE', `/rest/config/devices/${encodeURIComponent(device.deviceID)}`)
    }
  }

  #walk(dir = this.folder, prefix = '', out = new Map()) {
    let entries
    try {
      entries = readdirSync(dir, { withFileTypes: true })
    } catch {
      return out
    }
    for (const entry of entries) {
      const rel = prefix ? `${prefix}/${entry.name}` : entry.name
      if (isHiddenPath(rel)) continue
      const full = join(dir, entry.name)
      if (entry.isDirectory()) this.#walk(full, rel, out)
      else if (entry.isFile()) {
        try {
          const st = statSync(full)
          out.set(toServerPath(rel), `${st.size}:${st.mtimeMs}`)
        } catch {
          // Removed between listing and stat: the next pass sees it gone.
        }
      }
    }
    return out
  }

  // Compares the folder with what is known and reports the differences. Run after every
  // batch of engine events about this folder (the engine has then indexed or pulled the
  // files, so they are whole) and, as a safety net, every few seconds.
  reconcile() {
    const now = this.#walk()
    for (const [key, stamp] of now) {
      const before = this.known.get(key)
      if (before === undefined) this.#report('onArrived', key)
      else if (before !== stamp) this.#report('onChanged', key)
    }
    for (const key of this.known.keys()) if (!now.has(key)) this.#report('onRemoved', key)
    this.known = now
    return this.reports
  }

  #report(kind, key) {
    const handler = this.handlers[kind]
    if (handler) this.reports = this.reports.then(() => handler(key)).catch(() => {})
  }

  // The short id of the device that last changed a file, as the engine recorded it; null
  // when the engine does not know the file (yet).
  async modifiedBy(key) {
    try {
      const path = `/rest/db/file?folder=${encodeURIComponent(this.folderId)}&file=${encodeURIComponent(key.slice(1))}`
      return (await this.rest('GET', path))?.global?.modifiedBy || null
    } catch {
      return null
    }
  }

  #watch() {
    this.abort = new AbortController()
    let since = 0
    const poll = async () => {
      while (!this.stopping) {
        try {
          const events = await this.rest('GET', `/rest/events?since=${since}&timeout=5&events=LocalIndexUpdated,ItemFinished`)
          for (const e of events ?? []) since = Math.max(since, e.id)
          if ((events ?? []).some((e) => e.data?.folder === this.folderId)) this.reconcile()
        } catch {
          if (!this.stopping) await sleep(500)
        }
      }
    }
    this.polling = poll()
    this.safetyNet = setInterval(() => this.reconcile(), 5_000)
    this.safetyNet.unref()
  }

  async stop() {
    if (this.stopping) return this.stopped
    this.stopping = true
    this.stopped = (async () => {
      clearInterval(this.safetyNet)
      this.abort?.abort()
      await this.polling?.catch(() => {})
      if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
        this.child.kill('SIGTERM')
        await Promise.race([this.exited, sleep(10_000 * factor)])
      }
      this.killLeftovers()
      for (let i = 0; i < 50 && processesOfHome(this.home).length; i++) await sleep(100)
      if (!this.kept) rmSync(this.root, { recursive: true, force: true })
    })()
    return this.stopped
  }

  // Synchronous last resort for a process that is exiting: no engine of ours may outlive it.
  killLeftovers() {
    if (this.child?.pid && this.child.exitCode === null) {
      try {
        process.kill(this.child.pid, 'SIGKILL')
      } catch {
        // Already gone.
      }
    }
    for (const pid of processesOfHome(this.home)) {
      try {
        process.kill(pid, 'SIGKILL')
      } catch {
        // Already gone.
      }
    }
  }
}
