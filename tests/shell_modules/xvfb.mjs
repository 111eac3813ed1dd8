// An Xvfb server of the test's own, on the display number it picks itself (-displayfd).
import { spawn } from 'node:child_process';

function startOnce() {
  // A sanitizer run preloads its runtime into Node; Xvfb and its keymap compiler are not built
  // for it and must not get it.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return new Promise((resolve, reject) => {
    // -noreset: without it the server starts over whenever its last client leaves and compiles
    // its keymap again, which a loaded machine sometimes fails, and the server then exits.
    const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '640x480x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'], env });
    let number = '';
    let stderr = '';
    server.stderr.on('data', (d) => { stderr += d; });
    server.stdio[3].on('data', (d) => {
      number += d;
      if (number.includes('\n')) {
        const display = `:${number.trim()}`;
        resolve({
          display,
          stop: () => new Promise((done) => {
            if (server.exitCode !== null) return done();
            server.once('exit', () => done());
            server.kill('SIGTERM');
          }),
        });
      }
    });
    server.on('error', reject);
    server.on('exit', (code) => reject(new Error(`Xvfb exited with ${code} before it was ready:\n${stderr}`)));
  });
}

// A loaded machine sometimes fails Xvfb's keymap compile at start-up: a new server is tried.
export async function startXvfb(attempts = 3) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await startOnce();
    } catch (error) {
      if (attempt >= attempts || error.code === 'ENOENT') throw error;
    }
  }
}
