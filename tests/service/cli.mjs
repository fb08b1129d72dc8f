#!/usr/bin/env node
// Runs the service stand-in until SIGTERM or SIGINT:
//   node tests/service/cli.mjs [--engine] [--folder DIR] [--state DIR] [--port N] [--host H] [--log]
// It prints its address, a seeded account and (with --engine) the server folder, then "ready".
import { parseArgs } from 'node:util'
import { startService } from './service.mjs'

const { values } = parseArgs({
  options: {
    engine: { type: 'boolean', default: false },
    folder: { type: 'string' },
    state: { type: 'string' },
    port: { type: 'string', default: '0' },
    host: { type: 'string', default: 'localhost' },
    log: { type: 'boolean', default: false },
  },
})

const port = Number(values.port)
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  process.stderr.write(`service: not a port: ${values.port}\n`)
  process.exit(2)
}

let svc
try {
  svc = await startService({ engine: values.engine, folder: values.folder, port, host: values.host, log: values.log, stateDir: values.state })
} catch (error) {
  process.stderr.write(`service: ${error.message}\n`)
  process.exit(1)
}

const lines = [
  ['apiBaseUrl', svc.apiBaseUrl],
  ['email', svc.accounts.active.email],
  ['password', svc.accounts.active.password],
]
if (svc.engine) {
  lines.push(['folder', svc.serverFolder], ['deviceId', svc.engine.deviceId])
}
process.stdout.write(lines.map(([k, v]) => `${k.padEnd(10)} ${v}\n`).join('') + 'ready\n')

let stopping = false
const stop = async () => {
  if (stopping) return
  stopping = true
  try {
    await svc.stop()
  } finally {
    process.exit(0)
  }
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
process.on('SIGHUP', stop)
