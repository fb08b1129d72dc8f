// Path and identifier helpers shared by the service's state and its server engine.
import { createHash } from 'node:crypto'

// The server form of a path in the synced tree: NFC, "/" separators, exactly one leading "/".
export function toServerPath(path) {
  const text = String(path ?? '').normalize('NFC').replaceAll('\\', '/').replace(/^\/+/, '')
  return '/' + text
}

// The client folder of a path: its first folder, or null for a file that lies in the root.
export function clientOfPath(path) {
  const parts = toServerPath(path).split('/').filter(Boolean)
  return parts.length > 1 ? parts[0] : null
}

export function baseName(path) {
  const parts = toServerPath(path).split('/').filter(Boolean)
  return parts.length ? parts[parts.length - 1] : ''
}

// Names the engine keeps for itself or that the synced tree never shows.
export function isHiddenPath(path) {
  return toServerPath(path)
    .split('/')
    .filter(Boolean)
    .some((part) => part.startsWith('.') || part === 'Thumbs.db' || part === 'desktop.ini')
}

// Stable per path, so that the same file keeps its id across resets and runs.
export function defaultFileId(path) {
  return 'file_' + createHash('sha256').update(toServerPath(path)).digest('hex').slice(0, 20)
}

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'

function base32(bytes) {
  let bits = 0
  let value = 0
  let out = ''
  for (const byte of bytes) {
    value = (value << 8) | byte
    bits += 8
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31]
      bits -= 5
    }
  }
  if (bits > 0) out += BASE32[(value << (5 - bits)) & 31]
  return out
}

// The check character Syncthing appends to each quarter of a device id.
function luhn32(text) {
  let factor = 1
  let sum = 0
  for (const ch of text) {
    let addend = factor * BASE32.indexOf(ch)
    factor = factor === 2 ? 1 : 2
    addend = Math.floor(addend / 32) + (addend % 32)
    sum += addend
  }
  return BASE32[(32 - (sum % 32)) % 32]
}

// A device id in Syncthing's own form (with valid check characters), made from a seed text;
// the engine accepts it, so tests without a server engine can still pair against it.
export function deviceIdFromSeed(seed) {
  const digest = createHash('sha256').update(String(seed)).digest()
  const plain = base32(digest).slice(0, 52)
  let checked = ''
  for (let i = 0; i < 4; i++) {
    const part = plain.slice(i * 13, i * 13 + 13)
    checked += part + luhn32(part)
  }
  return checked.match(/.{7}/g).join('-')
}

export const DEVICE_ID_PATTERN = /^[A-Z2-7]{7}(-[A-Z2-7]{7}){7}$/
