// The server's engine: a real Syncthing on loopback with its own home, which shares the
// server folder with every claimed computer and reports what arrives in that folder.
//
// Nothing may reach beyond loopback, so the configuration is written before the first start:
// discovery, relays, NAT (and with it STUN), usage and crash reporting all off, and the only
// listen address is tcp://127.0.0.1:PORT.
import { spawn, execFileSync } from 'node:child_process'
import { closeSync, existsSync, mkdtempSync, mkdirSync, openSync, readFileSync, writeFileSync, readdirSync, readlinkSync, statSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes } from 'node:crypto'
import { isHiddenPath, toServerPath } from './paths.mjs'

const SYNCTHING = process.env.KORVANEL_SYNCTHING ?? '/usr/bin/syncthing'
const SETPRIV = '/usr/bin/setpriv'
const factor = Number(process.env.KORVANEL_TIMEOUT_FACTOR) || 1
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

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

function writeLoopbackConfig(home, { guiPort, listenPort, apiKey }) {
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
    listenAddress: `tcp://127.0.0.1:${listenPort}`,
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
  constructor({ root, folder, folderId, folderLabel = folderId, onArrived, onChanged, onRemoved }) {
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
    this.guiPort = await freeLoopbackPort()
    this.listenPort = await freeLoopbackPort()
    writeLoopbackConfig(this.home, { guiPort: this.guiPort, listenPort: this.listenPort, apiKey: this.apiKey })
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

    const deadline = Date.now() + 30_000 * factor
    for (;;) {
      try {
        const status = await this.rest('GET', '/rest/system/status')
        this.deviceId = status.myID
        break
      } catch (error) {
        if (this.child.exitCode !== null || Date.now() > deadline) {
          throw new Error(`server engine did not start: ${error.message}\n${this.#logTail()}`)
        }
        await sleep(100)
      }
    }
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
