// A local stand-in for the service's web API: every endpoint the page calls under
// "/api/v2", scenario and fault control for tests (as a JS API and over HTTP under
// "/__control"), and optionally a real server engine. See README.md beside this file.
import { createServer, STATUS_CODES } from 'node:http'
import { ApiFailure, Clock, SEEDED_ACCOUNTS, ServiceState } from './state.mjs'
import { ServerEngine } from './engine.mjs'
import { deviceIdFromSeed } from './paths.mjs'
import { loadState, saveState } from './persist.mjs'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'

export { toServerPath, clientOfPath, deviceIdFromSeed } from './paths.mjs'
export { SEEDED_ACCOUNTS } from './state.mjs'

const API = '/api/v2'
const CONTROL = '/__control'
const MAX_BODY = 4 * 1024 * 1024

// Method, path pattern, handler(state, ctx) → [status, body]. Which token a route needs
// decides how the bearer is checked before the handler runs.
const ROUTES = [
  ['POST', '/auth/login', 'none', (s, c) => [200, s.login(c.json)]],
  ['GET', '/auth/refresh', 'refresh', (s, c) => [200, s.refresh(c.bearer)]],
  ['DELETE', '/auth/logout', 'none', (s, c) => (s.logout(c.bearer), [204])],
  ['GET', '/devices/server-identity', 'access', (s) => [200, { ...s.identity }]],
  ['POST', '/devices/claim', 'access', (s, c) => [201, s.claimDevice(c.json, c.account)]],
  ['GET', '/devices', 'access', (s) => [200, s.listDevices()]],
  ['PATCH', '/devices/:id', 'access', (s, c) => [200, s.renameDevice(c.params.id, c.json)]],
  ['GET', '/file-events', 'access', (s, c) => [200, s.listFileEvents(c.query)]],
  ['GET', '/settings', 'access', (s) => [200, s.getSettings()]],
  ['POST', '/sync/status', 'access', (s, c) => [200, s.pathStatuses(c.json)]],
  ['GET', '/sync/waiting', 'access', (s) => [200, s.listWaitingBatches()]],
  ['POST', '/sync/moves', 'access', (s, c) => (s.recordMoves(c.json), [204])],
  ['POST', '/files/notify/preview', 'access', (s, c) => [200, s.previewNotification(c.json)]],
  ['POST', '/files/notify', 'access', (s, c) => [200, s.notifyClient(c.json)]],
  ['POST', '/files/notify/pending', 'access', (s, c) => [200, s.sendWaitingNow(c.json)]],
  ['POST', '/files/notify/pending/pause', 'access', (s, c) => (s.pauseWaitingBatch(c.json), [204])],
  ['POST', '/files/notify/pending/exclude', 'access', (s, c) => (s.excludeFromWaitingBatch(c.json), [204])],
].map(([method, pattern, token, handler]) => {
  const names = []
  const regex = new RegExp(
    '^' + pattern.replace(/:(\w+)/g, (_, name) => (names.push(name), '([^/]+)')) + '$',
  )
  return { method, pattern, key: `${method} ${pattern}`, token, handler, regex, names }
})

function matchRoute(method, path) {
  for (const route of ROUTES) {
    const m = route.method === method && route.regex.exec(path)
    if (m) {
      const params = Object.fromEntries(route.names.map((n, i) => [n, decodeURIComponent(m[i + 1])]))
      return { route, params }
    }
  }
  return null
}

// Scenario methods that the HTTP control API may call by name.
const CALLABLE = [
  'addFile', 'addFileEvent', 'removeFile', 'setPathStatus', 'addMailStatus', 'addWaitingBatch', 'setClientMail',
  'setRecipients', 'setBatching', 'setSendOutcome', 'setNotifyInProgress', 'setTokenLifetimes',
  'setRotation', 'suspend', 'revokeSessions', 'issueTokens',
]

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, PATCH, PUT, DELETE, OPTIONS',
  'Access-Control-Allow-Headers': 'Authorization, Content-Type',
  'Access-Control-Max-Age': '600',
}

function bearerOf(headers) {
  const m = /^Bearer (.+)$/i.exec(headers.authorization ?? '')
  return m ? m[1].trim() : null
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = []
    let size = 0
    req.on('data', (chunk) => {
      size += chunk.length
      if (size > MAX_BODY) reject(new ApiFailure(413, 'Body too large', 'PAYLOAD_TOO_LARGE'))
      else chunks.push(chunk)
    })
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')))
    req.on('error', reject)
  })
}

function send(res, status, body, { raw = false, headers = {}, statusText } = {}) {
  if (res.destroyed || res.headersSent) return
  const text = body === undefined ? '' : raw ? String(body) : JSON.stringify(body)
  const head = { ...CORS, ...headers }
  if (text && !Object.keys(head).some((h) => h.toLowerCase() === 'content-type')) {
    head['Content-Type'] = raw ? 'text/plain; charset=utf-8' : 'application/json; charset=utf-8'
  }
  head['Content-Length'] = Buffer.byteLength(text)
  res.writeHead(status, statusText ?? STATUS_CODES[status] ?? 'Unknown', head)
  res.end(text)
}

// An exiting process takes its server engines along, whatever way it exits.
const liveEngines = new Set()
process.once('exit', () => {
  for (const engine of liveEngines) engine.killLeftovers()
})

class Service {
  constructor(options) {
    this.options = options
    this.clock = new Clock()
    this.accounts = SEEDED_ACCOUNTS
    this.requests = []
    this.faults = new Map()
    this.hung = new Map() // route key → list of release functions
    this.servers = []
    this.sockets = new Set()
    this.engine = null
    this.identity = {
      deviceId: deviceIdFromSeed('korvanel-service-server'),
      addresses: ['tcp://127.0.0.1:22000'],
      folderId: options.folderId,
      folderLabel: options.folderLabel,
    }
    this.store = new ServiceState({ clock: this.clock, identity: this.identity })
  }

  // ---- scenario API (forwards to the state) ----------------------------------------------

  addFile(path, opts) { return this.store.addFile(path, opts) }
  addFileEvent(event) { return this.store.addFileEvent(event) }
  removeFile(path, opts) { return this.store.fileRemoved(path, opts) }
  setPathStatus(path, fields) { return this.store.setPathStatus(path, fields) }
  addMailStatus(path, email, key, at) { return this.store.addMailStatus(path, email, key, at) }
  addWaitingBatch(batch) { return this.store.addWaitingBatch(batch) }
  setClientMail(enabled) { return this.store.setClientMail(enabled) }
  setRecipients(ws, list) { return this.store.setRecipients(ws, list) }
  setBatching(b) { return this.store.setBatching(b) }
  setSendOutcome(ws, o) { return this.store.setSendOutcome(ws, o) }
  setNotifyInProgress(ws, busy) { return this.store.setNotifyInProgress(ws, busy) }
  setTokenLifetimes(l) { return this.store.setTokenLifetimes(l) }
  setRotation(r) { return this.store.setRotation(r) }
  suspend(email, on) { return this.store.suspend(email, on) }
  revokeSessions(email) { return this.store.revokeSessions(email) }
  issueTokens(email) { return this.store.issueTokens(email) }
  state() {
    this.store.sendDueBatches()
    return this.store.snapshot()
  }

  get serverFolder() {
    return this.engine?.folder ?? null
  }

  async reset() {
    this.release()
    this.faults.clear()
    // Reports of the engine still under way belong to the state being thrown away. Without
    // an engine nothing is awaited, so the seeded state is back before reset() returns.
    if (this.engine) await this.engine.reports
    this.requests.length = 0
    this.clock.reset()
    this.store.reset()
    if (this.engine) {
      await this.engine.forgetDevices()
      await this.#adoptFolderContent()
    }
  }

  // Files that lie in the server folder without having arrived during this run (a given
  // folder's content, or what stays after a reset) are known to the service, without events.
  async #adoptFolderContent() {
    await this.engine.reconcile()
    for (const path of this.engine.known.keys()) {
      if (!this.store.statuses.has(path)) this.store.setPathStatus(path, {})
    }
  }

  // ---- faults and the request log --------------------------------------------------------

  fault(routeKey, spec = {}) {
    this.faults.set(routeKey, { ...spec, left: spec.times ?? Infinity })
  }

  clearFault(routeKey) {
    if (routeKey === undefined) this.faults.clear()
    else this.faults.delete(routeKey)
  }

  release(routeKey) {
    let released = 0
    for (const [key, waiting] of this.hung) {
      if (routeKey !== undefined && key !== routeKey) continue
      for (const go of waiting.splice(0)) (go(), released++)
    }
    return released
  }

  hanging(routeKey) {
    let n = 0
    for (const [key, waiting] of this.hung) if (routeKey === undefined || key === routeKey) n += waiting.length
    return n
  }

  requestsTo(routeKey) {
    return this.requests.filter((r) => r.route === routeKey)
  }

  clearRequests() {
    this.requests.length = 0
  }

  #takeFault(routeKey) {
    for (const key of [routeKey, '*']) {
      const spec = this.faults.get(key)
      if (spec && spec.left > 0) {
        spec.left -= 1
        return spec
      }
    }
    return null
  }

  // ---- HTTP ------------------------------------------------------------------------------

  async handle(req, res) {
    const url = new URL(req.url, 'http://localhost')
    let rawBody
    try {
      rawBody = await readBody(req)
    } catch (failure) {
      return send(res, failure.status ?? 400, { message: failure.message, code: failure.code })
    }
    if (req.method === 'OPTIONS') return send(res, 204)
    if (url.pathname === CONTROL || url.pathname.startsWith(CONTROL + '/')) return this.#control(req, res, url, rawBody)
    if (url.pathname !== API && !url.pathname.startsWith(API + '/')) {
      return send(res, 404, { message: 'Not found', code: 'NOT_FOUND' })
    }
    const path = url.pathname.slice(API.length) || '/'
    const match = matchRoute(req.method, path)
    const route = match ? match.route.key : `${req.method} ${path}`
    const entry = {
      route,
      method: req.method,
      path,
      query: Object.fromEntries(url.searchParams),
      headers: { ...req.headers },
      rawBody,
      json: undefined,
      at: this.clock.now(),
      status: undefined,
    }
    this.requests.push(entry)
    const answer = (status, body, opts) => {
      entry.status = status
      if (this.options.log) process.stderr.write(`service: ${req.method} ${path} → ${status}\n`)
      send(res, status, body, opts)
      this.#persist()
    }

    const fault = this.#takeFault(route)
    if (fault) {
      if (fault.drop) {
        entry.status = 'dropped'
        req.socket.destroy()
        return
      }
      if (fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs))
      if (fault.hang) {
        await new Promise((go) => {
          if (!this.hung.has(route)) this.hung.set(route, [])
          this.hung.get(route).push(go)
        })
      }
      if (res.destroyed) return
      if (fault.status !== undefined) {
        const raw = fault.body !== undefined
        const text = raw && fault.repeat !== undefined
          ? (fault.prefix ?? '') + String(fault.body).repeat(fault.repeat) + (fault.suffix ?? '')
          : fault.body
        const body = raw ? text : fault.json !== undefined ? fault.json : { message: 'Injected fault', code: 'INJECTED' }
        return answer(fault.status, body, { raw, headers: fault.headers, statusText: fault.statusText })
      }
    }

    try {
      if (!match) throw new ApiFailure(404, 'Not found', 'NOT_FOUND')
      if (rawBody !== '') {
        try {
          entry.json = JSON.parse(rawBody)
        } catch {
          throw new ApiFailure(400, 'Body is not JSON', 'INVALID_JSON')
        }
      }
      const bearer = bearerOf(req.headers)
      const account = match.route.token === 'access' ? this.store.authenticate(bearer).email : null
      this.store.sendDueBatches()
      const ctx = { json: entry.json, bearer, account, query: entry.query, params: match.params }
      const [status, body] = match.route.handler(this.store, ctx)
      const claimed = route === 'POST /devices/claim' && this.engine
      if (claimed) await this.engine.shareWith(body.syncthingId, body.name)
      answer(status, body)
    } catch (failure) {
      if (failure instanceof ApiFailure) answer(failure.status, { message: failure.message, code: failure.code })
      else answer(500, { message: `Internal error: ${failure.message}`, code: 'INTERNAL' })
    }
  }

  async #control(req, res, url, rawBody) {
    const reply = (status, body) => (send(res, status, body), this.#persist())
    let body = {}
    try {
      if (rawBody) body = JSON.parse(rawBody)
    } catch {
      return reply(400, { message: 'Body is not JSON' })
    }
    const what = `${req.method} ${url.pathname.slice(CONTROL.length)}`
    const route = url.searchParams.get('route') ?? undefined
    try {
      switch (what) {
        case 'GET /info':
          return reply(200, this.info())
        case 'GET /state':
          return reply(200, this.state())
        case 'GET /requests':
          return reply(200, route === undefined ? this.requests : this.requestsTo(route))
        case 'DELETE /requests':
          this.clearRequests()
          return reply(204)
        case 'POST /reset':
          await this.reset()
          return reply(204)
        case 'POST /fault': {
          const { route: key, ...spec } = body
          if (typeof key !== 'string') return reply(400, { message: 'route is required' })
          this.fault(key, spec)
          return reply(204)
        }
        case 'DELETE /fault':
          this.clearFault(route)
          return reply(204)
        case 'POST /release':
          return reply(200, { released: this.release(body.route) })
        case 'GET /clock':
          return reply(200, { now: this.clock.now(), iso: this.clock.iso() })
        case 'POST /clock':
          if (body.freeze !== undefined) this.clock.freeze(body.freeze === true ? undefined : body.freeze)
          if (body.resume) this.clock.resume()
          if (body.set !== undefined) this.clock.set(body.set)
          if (body.advance !== undefined) this.clock.advance(body.advance)
          return reply(200, { now: this.clock.now(), iso: this.clock.iso() })
        case 'POST /call': {
          if (!CALLABLE.includes(body.method)) return reply(400, { message: `unknown method ${body.method}` })
          const result = await this[body.method](...(Array.isArray(body.args) ? body.args : []))
          return reply(200, result ?? null)
        }
        default:
          return reply(404, { message: `unknown control ${what}` })
      }
    } catch (error) {
      return reply(400, { message: error.message })
    }
  }

  // Who changed a file that reached the server folder: the holder of the claimed computer
  // that sent it, or nobody for a file written on the server's side.
  async #actorOf(path) {
    const short = await this.engine.modifiedBy(path)
    if (!short || this.engine.deviceId.startsWith(short)) return null
    return this.store.actorOfDevice(short)
  }

  // With a state folder, the state is written out soon after anything may have changed it
  // (once for all the changes of one turn of the event loop).
  #persist() {
    if (!this.stateFile || this.persistQueued) return
    this.persistQueued = true
    setImmediate(() => this.#saveNow())
  }

  #saveNow() {
    this.persistQueued = false
    if (!this.stateFile) return
    try {
      saveState(this.store, this.stateFile)
    } catch (error) {
      process.stderr.write(`service: could not keep the state: ${error.message}\n`)
    }
  }

  info() {
    return {
      url: this.url,
      apiBaseUrl: this.apiBaseUrl,
      accounts: this.accounts,
      identity: this.identity,
      serverFolder: this.serverFolder,
      engine: this.engine ? { deviceId: this.engine.deviceId, guiUrl: this.engine.guiUrl, apiKey: this.engine.apiKey } : null,
    }
  }

  async #listenAll(host, port) {
    const hosts = host === 'localhost' ? ['127.0.0.1', '::1'] : [host]
    for (let attempt = 0; ; attempt++) {
      const servers = []
      try {
        let chosen = port
        for (const h of hosts) {
          const server = createServer((req, res) => {
            this.handle(req, res).catch((error) => send(res, 500, { message: error.message, code: 'INTERNAL' }))
          })
          server.on('connection', (socket) => {
            this.sockets.add(socket)
            socket.once('close', () => this.sockets.delete(socket))
          })
          try {
            await new Promise((resolve, reject) => {
              server.once('error', reject)
              server.listen(chosen, h, resolve)
            })
          } catch (error) {
            // A machine without IPv6 loopback still serves 127.0.0.1.
            if (h === '::1' && (error.code === 'EADDRNOTAVAIL' || error.code === 'EAFNOSUPPORT')) continue
            throw error
          }
          servers.push(server)
          chosen = server.address().port
        }
        this.servers = servers
        return chosen
      } catch (error) {
        await Promise.all(servers.map((s) => new Promise((r) => s.close(r))))
        // With a free port picked on 127.0.0.1, ::1 may hold it already; pick again.
        if (port !== 0 || attempt >= 20 || error.code !== 'EADDRINUSE') throw error
      }
    }
  }

  async start() {
    const { host, port, engine, stateDir } = this.options
    if (stateDir) {
      mkdirSync(stateDir, { recursive: true, mode: 0o700 })
      this.stateFile = join(stateDir, 'state.json')
      loadState(this.store, this.stateFile)
    }
    this.port = await this.#listenAll(host, port)
    const name = host.includes(':') ? `[${host}]` : host
    this.url = `http://${name}:${this.port}`
    this.apiBaseUrl = this.url + API
    if (engine) {
      const reported = (change) => async (path) => {
        change(path, { actorName: await this.#actorOf(path) })
        this.#persist()
      }
      this.engine = new ServerEngine({
        root: stateDir,
        folder: this.options.folder,
        folderId: this.options.folderId,
        folderLabel: this.options.folderLabel,
        onArrived: reported((path, opts) => this.store.fileArrived(path, opts)),
        onChanged: reported((path, opts) => this.store.fileChanged(path, opts)),
        onRemoved: reported((path, opts) => this.store.fileRemoved(path, opts)),
      })
      try {
        await this.engine.start()
      } catch (error) {
        await this.stop()
        throw error
      }
      this.identity.deviceId = this.engine.deviceId
      this.identity.addresses = [this.engine.address]
      await this.#adoptFolderContent()
      liveEngines.add(this.engine)
    }
    return this
  }

  async stop() {
    if (this.stopped) return this.stopped
    this.stopped = (async () => {
      this.release()
      await Promise.all([
        ...this.servers.map((s) => new Promise((r) => s.close(r))),
        (async () => {
          for (const socket of this.sockets) socket.destroy()
        })(),
        this.engine?.stop(),
      ])
      liveEngines.delete(this.engine)
      this.#saveNow()
    })()
    return this.stopped
  }
}

export async function startService({
  engine = false,
  folder,
  folderId = 'korvanel-anna',
  folderLabel = 'Korvanel',
  host = 'localhost',
  port = 0,
  log = false,
  stateDir,
} = {}) {
  const service = new Service({ engine, folder, folderId, folderLabel, host, port, log, stateDir })
  return service.start()
}
