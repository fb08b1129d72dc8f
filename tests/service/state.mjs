// What the service knows and how its endpoints change it: accounts and sessions, devices,
// file events, path statuses with their mail, waiting batches and settings. Everything here
// is synchronous; the HTTP layer and the server engine call into it.
import { randomBytes } from 'node:crypto'
import { baseName, clientOfPath, defaultFileId, toServerPath, DEVICE_ID_PATTERN } from './paths.mjs'

export class ApiFailure extends Error {
  constructor(status, message, code) {
    super(message)
    this.status = status
    this.code = code
  }
}

// Follows the computer's clock plus an offset that tests move. Every timestamp the service
// writes goes through `iso`, so all of them share one text form in which text order is time order.
export class Clock {
  constructor() {
    this.reset()
  }
  reset() {
    this.offset = 0
    this.frozenAt = null
  }
  now() {
    return this.frozenAt ?? Date.now() + this.offset
  }
  set(at) {
    if (this.frozenAt !== null) this.frozenAt = toMs(at)
    else this.offset = toMs(at) - Date.now()
    return this.now()
  }
  advance(ms) {
    return this.set(this.now() + Number(ms))
  }
  // Stops the clock (at the given time, or where it is), so that tests can hit exact instants.
  freeze(at = this.now()) {
    this.frozenAt = toMs(at)
    return this.frozenAt
  }
  // Lets it run on from where it stands.
  resume() {
    if (this.frozenAt !== null) {
      this.offset = this.frozenAt - Date.now()
      this.frozenAt = null
    }
    return this.now()
  }
  iso(ms = this.now()) {
    return new Date(ms).toISOString()
  }
}

export function toMs(at) {
  if (typeof at === 'number') return at
  const ms = Date.parse(at)
  if (Number.isNaN(ms)) throw new TypeError(`not a time: ${at}`)
  return ms
}

const isText = (v) => typeof v === 'string'

export const SEEDED_ACCOUNTS = Object.freeze({
  active: Object.freeze({ email: 'anna@example.test', password: 'korvanel-test', name: 'Anna Serra' }),
  suspended: Object.freeze({ email: 'pere@example.test', password: 'korvanel-test', name: 'Pere Vidal' }),
})

const DEFAULTS = Object.freeze({
  accessMs: 15 * 60_000,
  refreshMs: 30 * 24 * 3_600_000,
  rotate: true,
  reuseDetection: true,
  batchingEnabled: true,
  batchDelayMs: 10 * 60_000,
  pauseMs: 3_600_000,
})

function slug(text) {
  return (
    String(text)
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '')
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-|-$/g, '') || 'client'
  )
}

function defaultRecipients(workspaceId) {
  const domain = `${slug(workspaceId)}.example.test`
  return [
    { name: 'Marta Puig', email: `marta@${domain}` },
    { name: 'Jordi Vila', email: `jordi@${domain}` },
  ]
}

const clone = (value) => (value === undefined ? undefined : structuredClone(value))

export class ServiceState {
  constructor({ clock, identity }) {
    this.clock = clock
    this.identity = identity
    // Called with (deviceEntry) after a claim; the server engine shares its folder then.
    this.onClaim = null
    this.reset()
  }

  reset() {
    this.accounts = new Map(
      Object.entries(SEEDED_ACCOUNTS).map(([, a]) => [a.email.toLowerCase(), { ...a, suspended: a === SEEDED_ACCOUNTS.suspended }]),
    )
    this.lifetimes = { accessMs: DEFAULTS.accessMs, refreshMs: DEFAULTS.refreshMs }
    this.rotation = { rotate: DEFAULTS.rotate, reuseDetection: DEFAULTS.reuseDetection }
    this.batching = { enabled: DEFAULTS.batchingEnabled, delayMs: DEFAULTS.batchDelayMs }
    this.tokens = new Map() // value → {kind, family, expiresAt, spent}
    this.families = new Map() // id → {email, revoked}
    this.devices = []
    this.claimedBy = new Map() // device id → e-mail of the account that claimed it
    this.events = []
    this.eventSeq = 0
    this.statuses = new Map() // server path → PathStatus fields
    this.fileIds = new Map() // server path → fileId (kept across moves)
    this.batches = new Map() // workspaceId → batch
    this.settings = { clientMail: { enabled: true } }
    this.recipients = new Map() // workspaceId → list; absent means the default two
    this.sendOutcomes = new Map()
    this.notifyInProgress = new Set()
    this.moves = []
    this.movedTargets = new Set()
    this.movedSources = new Set()
  }

  // ---- sessions ------------------------------------------------------------------------

  setTokenLifetimes({ accessMs, refreshMs } = {}) {
    if (accessMs !== undefined) this.lifetimes.accessMs = Number(accessMs)
    if (refreshMs !== undefined) this.lifetimes.refreshMs = Number(refreshMs)
    return { ...this.lifetimes }
  }

  setRotation({ rotate, reuseDetection } = {}) {
    if (rotate !== undefined) this.rotation.rotate = Boolean(rotate)
    if (reuseDetection !== undefined) this.rotation.reuseDetection = Boolean(reuseDetection)
    return { ...this.rotation }
  }

  suspend(email, suspended = true) {
    const account = this.accounts.get(String(email).toLowerCase())
    if (!account) throw new TypeError(`no account ${email}`)
    account.suspended = Boolean(suspended)
  }

  revokeSessions(email) {
    for (const family of this.families.values()) {
      if (email === undefined || family.email === String(email).toLowerCase()) family.revoked = true
    }
  }

  issueTokens(email = SEEDED_ACCOUNTS.active.email) {
    const family = randomBytes(9).toString('base64url')
    this.families.set(family, { email: String(email).toLowerCase(), revoked: false })
    return this.#newPair(family, null)
  }

  #newToken(kind, family, lifetimeMs) {
    const value = `${kind === 'access' ? 'at' : 'rt'}.${randomBytes(24).toString('base64url')}`
    const expiresAt = this.clock.now() + lifetimeMs
    this.tokens.set(value, { kind, family, expiresAt, spent: false })
    return { value, expiresAt: this.clock.iso(expiresAt) }
  }

  #newPair(family, keptRefresh) {
    const accessToken = this.#newToken('access', family, this.lifetimes.accessMs)
    const refreshToken = keptRefresh ?? this.#newToken('refresh', family, this.lifetimes.refreshMs)
    return { accessToken, refreshToken }
  }

  login(body) {
    if (!body || !isText(body.email) || !isText(body.password)) {
      throw new ApiFailure(400, 'Email and password are required', 'VALIDATION_ERROR')
    }
    const account = this.accounts.get(body.email.toLowerCase())
    if (!account || account.password !== body.password) {
      throw new ApiFailure(401, 'Invalid email or password', 'INVALID_CREDENTIALS')
    }
    if (account.suspended) throw new ApiFailure(403, 'Account suspended', 'ACCOUNT_SUSPENDED')
    return this.issueTokens(account.email)
  }

  #lookup(bearer, kind) {
    const record = bearer ? this.tokens.get(bearer) : undefined
    if (!record || record.kind !== kind) throw new ApiFailure(401, 'Invalid token', 'UNAUTHORIZED')
    const family = this.families.get(record.family)
    if (family.revoked) throw new ApiFailure(401, 'Session revoked', 'UNAUTHORIZED')
    return { record, family }
  }

  refresh(bearer) {
    const { record, family } = this.#lookup(bearer, 'refresh')
    if (record.spent) {
      if (this.rotation.reuseDetection) family.revoked = true
      throw new ApiFailure(401, 'Refresh token already used', 'REFRESH_TOKEN_REUSED')
    }
    if (this.clock.now() >= record.expiresAt) throw new ApiFailure(401, 'Refresh token expired', 'TOKEN_EXPIRED')
    if (this.accounts.get(family.email)?.suspended) throw new ApiFailure(403, 'Account suspended', 'ACCOUNT_SUSPENDED')
    if (!this.rotation.rotate) {
      return this.#newPair(record.family, { value: bearer, expiresAt: this.clock.iso(record.expiresAt) })
    }
    record.spent = true
    return this.#newPair(record.family, null)
  }

  // The account behind a live access token, or the 401/403 a real service would answer.
  authenticate(bearer) {
    const { record, family } = this.#lookup(bearer, 'access')
    if (this.clock.now() >= record.expiresAt) throw new ApiFailure(401, 'Access token expired', 'TOKEN_EXPIRED')
    if (this.accounts.get(family.email)?.suspended) throw new ApiFailure(403, 'Account suspended', 'ACCOUNT_SUSPENDED')
    return family
  }

  logout(bearer) {
    this.authenticate(bearer).revoked = true
  }

  // ---- devices -------------------------------------------------------------------------

  claimDevice(body, accountEmail = null) {
    if (!body || !isText(body.syncthingId) || !DEVICE_ID_PATTERN.test(body.syncthingId.toUpperCase())) {
      throw new ApiFailure(400, 'A valid Syncthing device id is required', 'INVALID_DEVICE_ID')
    }
    if (!isText(body.name) || !body.name.trim()) throw new ApiFailure(400, 'A device name is required', 'VALIDATION_ERROR')
    const syncthingId = body.syncthingId.toUpperCase()
    let entry = this.devices.find((d) => d.syncthingId === syncthingId)
    this.claimedBy.set(syncthingId, accountEmail)
    if (entry) entry.name = body.name
    else {
      entry = { _id: randomBytes(12).toString('hex'), syncthingId, name: body.name, createdAt: this.clock.iso() }
      this.devices.push(entry)
    }
    return { ...entry }
  }

  renameDevice(id, body) {
    const entry = this.devices.find((d) => d._id === id)
    if (!entry) throw new ApiFailure(404, 'Device not found', 'DEVICE_NOT_FOUND')
    if (!body || !isText(body.name) || !body.name.trim()) throw new ApiFailure(400, 'A device name is required', 'VALIDATION_ERROR')
    entry.name = body.name
    return { ...entry }
  }

  // The name of whoever holds the claimed device with this (short) id, else the device's name.
  actorOfDevice(shortId) {
    const device = this.devices.find((d) => d.syncthingId.startsWith(shortId))
    if (!device) return null
    return this.accounts.get(this.claimedBy.get(device.syncthingId))?.name ?? device.name
  }

  listDevices() {
    return this.devices.map((d) => ({ ...d }))
  }

  // ---- files ---------------------------------------------------------------------------

  fileIdOf(path) {
    const key = toServerPath(path)
    if (!this.fileIds.has(key)) this.fileIds.set(key, defaultFileId(key))
    return this.fileIds.get(key)
  }

  addFileEvent({ action = 'added', filePath, fileName, fileId, workspaceId, createdAt, actorName, notifications } = {}) {
    if (!isText(filePath)) throw new TypeError('filePath is required')
    const key = toServerPath(filePath)
    const seq = ++this.eventSeq
    const event = {
      identifier: `evt_${String(seq).padStart(6, '0')}`,
      action,
      filePath: key,
      fileName: fileName ?? baseName(key),
      fileId: fileId ?? this.fileIdOf(key),
      workspaceId: workspaceId === undefined ? clientOfPath(key) : workspaceId,
      createdAt: this.clock.iso(createdAt === undefined ? this.clock.now() : toMs(createdAt)),
      actorName: actorName ?? null,
      seq,
    }
    if (notifications !== undefined) event.notifications = clone(notifications)
    this.events.push(event)
    return this.#eventOut(event)
  }

  setPathStatus(path, fields) {
    const key = toServerPath(path)
    if (fields === null) {
      this.statuses.delete(key)
      return null
    }
    const current = this.statuses.get(key) ?? {
      workspaceId: clientOfPath(key),
      fileId: this.fileIdOf(key),
      notification: null,
      addedAt: this.clock.iso(),
      addedBy: null,
      emails: [],
    }
    const next = { ...current, ...clone(fields) }
    for (const field of ['addedAt']) if (typeof next[field] === 'number') next[field] = this.clock.iso(next[field])
    if (fields.fileId) this.fileIds.set(key, fields.fileId)
    this.statuses.set(key, next)
    return clone(next)
  }

  // What a file reaching the server does: an 'added' event, a status, and a place in its
  // client's waiting batch when batching applies.
  addFile(path, { workspaceId, addedBy = null, addedAt, actorName, notification, emails, batch = false } = {}) {
    const key = toServerPath(path)
    const ws = workspaceId === undefined ? clientOfPath(key) : workspaceId
    // A text that is no time stays as it is in the status (the page must cope with it); the
    // event then takes the present time.
    const readable = addedAt === undefined || !Number.isNaN(typeof addedAt === 'number' ? addedAt : Date.parse(addedAt))
    const at = addedAt === undefined || !readable ? this.clock.now() : toMs(addedAt)
    const fields = { workspaceId: ws, fileId: this.fileIdOf(key), addedAt: readable ? this.clock.iso(at) : addedAt, addedBy }
    if (notification !== undefined) fields.notification = notification
    if (emails !== undefined) fields.emails = emails
    const status = this.setPathStatus(key, fields)
    const event = this.addFileEvent({ action: 'added', filePath: key, workspaceId: ws, createdAt: at, actorName: actorName ?? addedBy })
    if (batch && ws) this.#joinBatch(ws, key, { addedBy, addedAt: at })
    return { event, status: clone(this.statuses.get(key)) ?? status }
  }

  // A file that reached the server folder by itself (the server engine saw it).
  fileArrived(path, { actorName = null } = {}) {
    const key = toServerPath(path)
    if (this.movedTargets.delete(key) && this.statuses.has(key)) return null
    const ws = clientOfPath(key)
    const batch = this.batching.enabled && ws !== null && this.settings.clientMail.enabled === true
    return this.addFile(key, { actorName, addedBy: actorName, batch })
  }

  fileChanged(path, { actorName = null } = {}) {
    const key = toServerPath(path)
    return this.addFileEvent({ action: 'modified', filePath: key, actorName })
  }

  fileRemoved(path, { actorName = null } = {}) {
    const key = toServerPath(path)
    if (this.movedSources.delete(key)) return null
    const event = this.addFileEvent({ action: 'deleted', filePath: key, actorName })
    this.statuses.delete(key)
    for (const batch of this.batches.values()) batch.files = batch.files.filter((f) => f.path !== key)
    this.#dropEmptyBatches()
    return event
  }

  addMailStatus(path, email, key, at) {
    const status = this.statuses.get(toServerPath(path))
    if (!status) throw new TypeError(`no status for ${path}`)
    let record = status.emails.find((r) => r.email === email)
    if (!record) {
      record = { email, name: email, statuses: [] }
      status.emails.push(record)
    }
    record.statuses.push({ key, timestamp: this.clock.iso(at === undefined ? this.clock.now() : toMs(at)) })
    return clone(record)
  }

  #eventOut(event) {
    const { seq, ...out } = event
    if (out.notifications === undefined) {
      const status = event.action === 'deleted' ? undefined : this.statuses.get(event.filePath)
      out.notifications = status && status.fileId === event.fileId ? clone(status.emails) : []
    }
    return clone(out)
  }

  listFileEvents(query) {
    const page = query.page === undefined ? 1 : Number(query.page)
    const limit = query.limit === undefined ? 20 : Number(query.limit)
    if (!Number.isInteger(page) || page < 1 || !Number.isInteger(limit) || limit < 1 || limit > 1000) {
      throw new ApiFailure(400, 'page and limit must be positive integers (limit at most 1000)', 'VALIDATION_ERROR')
    }
    const ordered = [...this.events].sort((a, b) => (a.createdAt === b.createdAt ? b.seq - a.seq : a.createdAt < b.createdAt ? 1 : -1))
    const items = ordered.slice((page - 1) * limit, page * limit).map((e) => this.#eventOut(e))
    const more = ordered.length > page * limit
    return { items, pagination: { page, limit, total: ordered.length, nextPage: more ? page + 1 : null } }
  }

  pathStatuses(body) {
    const paths = body?.paths
    if (!Array.isArray(paths) || !paths.every(isText)) throw new ApiFailure(400, 'paths must be a list of texts', 'VALIDATION_ERROR')
    if (paths.length > 500) throw new ApiFailure(400, 'At most 500 paths', 'VALIDATION_ERROR')
    const items = {}
    for (const path of paths) {
      const status = this.statuses.get(toServerPath(path))
      if (status) items[path] = clone(status)
    }
    return { items }
  }

  recordMoves(body) {
    const moves = body?.moves
    if (!Array.isArray(moves) || !moves.every((m) => m && isText(m.from) && isText(m.to))) {
      throw new ApiFailure(400, 'moves must be a list of {from, to}', 'VALIDATION_ERROR')
    }
    for (const { from, to } of moves) {
      const a = toServerPath(from)
      const b = toServerPath(to)
      this.moves.push({ from: a, to: b, at: this.clock.iso() })
      this.movedSources.add(a)
      this.movedTargets.add(b)
      if (this.fileIds.has(a)) this.fileIds.set(b, this.fileIds.get(a))
      const status = this.statuses.get(a)
      if (status) {
        this.statuses.delete(a)
        this.statuses.set(b, { ...status, workspaceId: clientOfPath(b) })
      }
      for (const batch of this.batches.values()) for (const f of batch.files) if (f.path === a) f.path = b
    }
  }

  // ---- settings and recipients ---------------------------------------------------------

  setClientMail(enabled) {
    this.settings.clientMail.enabled = enabled
  }

  setRecipients(workspaceId, list) {
    this.recipients.set(workspaceId, clone(list))
  }

  recipientsOf(workspaceId) {
    return clone(this.recipients.get(workspaceId) ?? defaultRecipients(workspaceId))
  }

  setBatching({ enabled, delayMs } = {}) {
    if (enabled !== undefined) this.batching.enabled = Boolean(enabled)
    if (delayMs !== undefined) this.batching.delayMs = Number(delayMs)
    return { ...this.batching }
  }

  setSendOutcome(workspaceId, outcome) {
    if (outcome === null) this.sendOutcomes.delete(workspaceId)
    else this.sendOutcomes.set(workspaceId, clone(outcome))
  }

  setNotifyInProgress(workspaceId, busy = true) {
    if (busy) this.notifyInProgress.add(workspaceId)
    else this.notifyInProgress.delete(workspaceId)
  }

  // ---- mail ----------------------------------------------------------------------------

  #mailFile(key, recipients) {
    const status = this.statuses.get(key)
    if (!status) return
    const at = this.clock.iso()
    for (const r of recipients) {
      let record = status.emails.find((m) => m.email === r.email)
      if (!record) {
        record = { email: r.email, name: r.name, statuses: [] }
        status.emails.push(record)
      }
      record.statuses.push({ key: 'enqueued', timestamp: at }, { key: 'sent', timestamp: at })
    }
    status.notification = { state: 'notified', reason: null, backlog: false }
  }

  #notFound(key, reason) {
    const status = this.statuses.get(key)
    if (status) status.notification = { state: 'not_notified', reason, backlog: false }
  }

  #filesOf(body) {
    if (!body || !isText(body.workspaceId) || !Array.isArray(body.fileIds) || !body.fileIds.every(isText)) {
      throw new ApiFailure(400, 'workspaceId and fileIds are required', 'VALIDATION_ERROR')
    }
    if (this.notifyInProgress.has(body.workspaceId)) {
      throw new ApiFailure(409, 'A notification for this client is already being sent', 'NOTIFY_IN_PROGRESS')
    }
    return body.fileIds.map((fileId) => {
      const found = [...this.statuses.entries()].find(([, s]) => s.fileId === fileId && s.workspaceId === body.workspaceId)
      if (!found) throw new ApiFailure(404, 'File not found', 'FILE_NOT_FOUND')
      const [key, status] = found
      const inBatch = this.batches.get(body.workspaceId)?.files.some((f) => f.fileId === fileId)
      const state = status.notification?.state
      const mailFailed = status.emails.some((r) => r.statuses.at(-1)?.key === 'error')
      if (inBatch || state === 'pending' || (state === 'notified' && !mailFailed)) {
        throw new ApiFailure(422, 'File already notified or about to be', 'FILE_NOT_ELIGIBLE')
      }
      return key
    })
  }

  previewNotification(body) {
    this.#filesOf(body)
    return { recipients: this.recipientsOf(body.workspaceId) }
  }

  notifyClient(body) {
    const keys = this.#filesOf(body)
    const recipients = this.recipientsOf(body.workspaceId)
    if (recipients.length === 0) throw new ApiFailure(422, 'This client has no recipients', 'NO_RECIPIENTS')
    for (const key of keys) this.#mailFile(key, recipients)
    return { recipients }
  }

  // ---- waiting batches -----------------------------------------------------------------

  #joinBatch(workspaceId, key, { addedBy = null, addedAt } = {}) {
    const now = this.clock.now()
    let batch = this.batches.get(workspaceId)
    if (!batch) {
      batch = { workspaceId, startedAt: now, dueAt: now + this.batching.delayMs, pausedUntil: null, files: [] }
      this.batches.set(workspaceId, batch)
    }
    const fileId = this.fileIdOf(key)
    batch.files = batch.files.filter((f) => f.fileId !== fileId)
    batch.files.push({ fileId, path: key, addedBy, addedAt: addedAt === undefined ? now : toMs(addedAt) })
    const status = this.statuses.get(key)
    if (status) status.notification = { state: 'pending', reason: null, backlog: false }
  }

  addWaitingBatch({ workspaceId, dueAt, startedAt, pausedUntil = null, files = [] } = {}) {
    if (!isText(workspaceId)) throw new TypeError('workspaceId is required')
    const now = this.clock.now()
    this.batches.delete(workspaceId)
    const start = startedAt === undefined ? now : toMs(startedAt)
    const batch = {
      workspaceId,
      startedAt: start,
      dueAt: dueAt === undefined ? start + this.batching.delayMs : toMs(dueAt),
      pausedUntil: pausedUntil === null ? null : toMs(pausedUntil),
      files: [],
    }
    this.batches.set(workspaceId, batch)
    for (const f of files) {
      const key = toServerPath(f.path)
      if (f.fileId) this.fileIds.set(key, f.fileId)
      if (!this.statuses.has(key)) {
        this.setPathStatus(key, { workspaceId, addedBy: f.addedBy ?? null, addedAt: f.addedAt === undefined ? now : toMs(f.addedAt) })
      }
      this.#joinBatch(workspaceId, key, { addedBy: f.addedBy ?? null, addedAt: f.addedAt })
    }
    return this.#batchOut(batch)
  }

  #batchOut(b) {
    const iso = (ms) => (ms === null || ms === undefined ? null : this.clock.iso(ms))
    return {
      workspaceId: b.workspaceId,
      dueAt: iso(b.dueAt),
      startedAt: iso(b.startedAt),
      pausedUntil: iso(b.pausedUntil),
      files: b.files.map((f) => ({ fileId: f.fileId, path: f.path, addedBy: f.addedBy, addedAt: iso(f.addedAt) })),
    }
  }

  #dropEmptyBatches() {
    for (const [ws, batch] of this.batches) if (batch.files.length === 0) this.batches.delete(ws)
  }

  // Batches leave by themselves when they fall due; the service looks whenever it is asked.
  sendDueBatches() {
    const now = this.clock.now()
    for (const batch of [...this.batches.values()]) {
      const held = batch.pausedUntil !== null && batch.pausedUntil > now
      if (!held && now >= batch.dueAt) this.#sendBatch(batch.workspaceId)
    }
  }

  #sendBatch(workspaceId) {
    const batch = this.batches.get(workspaceId)
    const forced = this.sendOutcomes.get(workspaceId)
    const recipients = this.recipientsOf(workspaceId)
    let outcome
    if (forced) outcome = clone(forced)
    else if (this.settings.clientMail.enabled !== true) outcome = { result: 'notSent', reason: 'notifications_disabled' }
    else if (recipients.length === 0) outcome = { result: 'notSent', reason: 'no_members' }
    else outcome = { result: 'sent' }
    if (outcome.result === 'nothing') return outcome
    this.batches.delete(workspaceId)
    for (const f of batch.files) {
      if (outcome.result === 'sent') this.#mailFile(f.path, recipients)
      else this.#notFound(f.path, outcome.reason ?? 'send_failed')
    }
    return outcome
  }

  listWaitingBatches() {
    return { items: [...this.batches.values()].map((b) => this.#batchOut(b)) }
  }

  #batchOf(body, withFiles) {
    if (!body || !isText(body.workspaceId) || (withFiles && (!Array.isArray(body.fileIds) || !body.fileIds.every(isText)))) {
      throw new ApiFailure(400, withFiles ? 'workspaceId and fileIds are required' : 'workspaceId is required', 'VALIDATION_ERROR')
    }
    return this.batches.get(body.workspaceId)
  }

  sendWaitingNow(body) {
    if (!this.#batchOf(body, false)) return { result: 'nothing' }
    return this.#sendBatch(body.workspaceId)
  }

  pauseWaitingBatch(body) {
    const batch = this.#batchOf(body, false)
    if (!batch) throw new ApiFailure(404, 'No waiting batch for this client', 'BATCH_NOT_FOUND')
    batch.pausedUntil = this.clock.now() + DEFAULTS.pauseMs
    batch.dueAt = Math.max(batch.dueAt, batch.pausedUntil)
  }

  excludeFromWaitingBatch(body) {
    const batch = this.#batchOf(body, true)
    if (!batch) throw new ApiFailure(404, 'No waiting batch for this client', 'BATCH_NOT_FOUND')
    const leaving = batch.files.filter((f) => body.fileIds.includes(f.fileId))
    batch.files = batch.files.filter((f) => !body.fileIds.includes(f.fileId))
    for (const f of leaving) this.#notFound(f.path, 'excluded')
    this.#dropEmptyBatches()
  }

  getSettings() {
    return clone(this.settings)
  }

  snapshot() {
    return {
      now: this.clock.iso(),
      devices: this.listDevices(),
      events: this.listFileEvents({ page: 1, limit: 1000 }).items,
      statuses: Object.fromEntries([...this.statuses].map(([k, v]) => [k, clone(v)])),
      batches: this.listWaitingBatches().items,
      settings: this.getSettings(),
      recipients: Object.fromEntries(this.recipients),
      moves: clone(this.moves),
      lifetimes: { ...this.lifetimes },
      rotation: { ...this.rotation },
      batching: { ...this.batching },
    }
  }
}
