// A stand-in engine for the module's tests: started with stand-in devices, spoken to over its
// loopback TCP port, stopped with SIGTERM.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const TOKEN = 'preview-module-tok';

export async function startEngine() {
  const bin = process.env.PEXON_ENGINE_BIN;
  if (!bin) throw new Error('PEXON_ENGINE_BIN is not set');
  const home = mkdtempSync(join(tmpdir(), 'pexon-preview-'));
  const child = spawn(bin, [], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      PEXON_STORAGE_ROOT: join(home, 'storage'),
      PEXON_DEVICES: 'stand-in',
      PEXON_TCP_AUTH_TOKEN: TOKEN,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      out += chunk;
      const m = /(^|\n)the engine listens on 127\.0\.0\.1:(\d+)\n/.exec(out);
      if (m) resolve(Number(m[2]));
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', (c) => { out += c; });
    child.on('exit', (code) => reject(new Error(`engine exited (${code}) before listening:\n${out}`)));
  });
  const engine = {
    pid: child.pid,
    port,
    output: () => out,
    send(request) {
      return new Promise((resolve, reject) => {
        const socket = createConnection({ host: '127.0.0.1', port });
        let reply = '';
        socket.setEncoding('utf8');
        socket.on('connect', () => socket.write(JSON.stringify({ ...request, auth_token: TOKEN }) + '\n'));
        // The engine answers and closes the connection.
        socket.on('data', (c) => { reply += c; });
        socket.on('close', () => {
          try {
            resolve(JSON.parse(reply.trim().split('\n')[0]));
          } catch (e) {
            reject(new Error(`unreadable reply ${JSON.stringify(reply)}: ${e.message}`));
          }
        });
        socket.on('error', reject);
      });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
  return engine;
}

// An engine with its devices started and the preview attached; the reply's pid.
export async function attachedEngine() {
  const engine = await startEngine();
  const started = await engine.send({ action: 'DEVICES_START' });
  if (!started.success) throw new Error('DEVICES_START failed: ' + JSON.stringify(started));
  const attach = await engine.send({ action: 'PREVIEW_ATTACH', mirror: 0 });
  if (!attach.success || attach.pid !== engine.pid) throw new Error('PREVIEW_ATTACH failed: ' + JSON.stringify(attach));
  return engine;
}

// Resolves when `condition()` holds, polling; rejects after `ms`.
export async function waitFor(condition, ms = 30000, what = 'condition') {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('timed out waiting for ' + what);
}
