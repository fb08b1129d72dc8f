// Keeps a stand-in's state in a folder between runs (`--state DIR`, the README's main
// command): the state's fields as JSON, with Maps and Sets marked so that they come back as
// such. The clock and the server identity belong to the running service and are not kept.
import { readFileSync, renameSync, writeFileSync } from 'node:fs'

const NOT_KEPT = new Set(['clock', 'identity', 'onClaim'])

function encode(_, value) {
  if (value instanceof Map) return { $map: [...value] }
  if (value instanceof Set) return { $set: [...value] }
  return value
}

function decode(_, value) {
  if (value && typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length === 1) {
    if (Array.isArray(value.$map)) return new Map(value.$map)
    if (Array.isArray(value.$set)) return new Set(value.$set)
  }
  return value
}

export function saveState(store, file) {
  const fields = Object.fromEntries(Object.entries(store).filter(([key]) => !NOT_KEPT.has(key)))
  // Written whole and renamed, so that a run stopped mid-write leaves the last good state.
  const temporary = `${file}.tmp`
  writeFileSync(temporary, JSON.stringify(fields, encode), { mode: 0o600 })
  renameSync(temporary, file)
}

// Puts the kept fields back into `store`; false when there is nothing (readable) to restore,
// and the seeded state stays.
export function loadState(store, file) {
  let fields
  try {
    fields = JSON.parse(readFileSync(file, 'utf8'), decode)
  } catch (error) {
    if (error.code !== 'ENOENT') process.stderr.write(`service: ${file} is not readable (${error.message}); starting afresh\n`)
    return false
  }
  if (!fields || typeof fields !== 'object') return false
  for (const [key, value] of Object.entries(fields)) {
    if (!NOT_KEPT.has(key) && Object.hasOwn(store, key)) store[key] = value
  }
  return true
}
