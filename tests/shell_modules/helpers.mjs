// Shared pieces of the shell module tests: loading a module, waiting for a condition, temporary
// folders and a child Node process for cases that need a fresh process.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);

export function loadModule(variable) {
  const path = process.env[variable];
  assert.ok(path, `${variable} names the module to test`);
  return require(path);
}

// Resolves once `condition()` is truthy (its value), polling; rejects after `timeoutMs`.
export async function waitFor(condition, timeoutMs = 60000, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export function tempDir(t, prefix = 'pexon-shell-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Desktop entries come only from folders under a temporary folder the test makes.
export function useDataFolders(t) {
  const data = tempDir(t);
  process.env.XDG_DATA_HOME = join(data, 'home');
  process.env.XDG_DATA_DIRS = join(data, 'system');
  return data;
}

// Asserts that `call` throws an error of `type` with exactly `message`.
export function throwsExactly(call, type, message) {
  assert.throws(call, (e) => {
    assert.equal(e.constructor, type, `${e.constructor.name}: ${e.message}`);
    assert.equal(e.message, message);
    return true;
  });
}

// Runs `node script args...` and resolves with its exit status and output.
export function runNode(script, args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [script, ...args], { env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

// A started program whose output is kept; `waitForLine` resolves with the first matching line.
// Our programs carry their own sanitizer runtime in a sanitizer build: the one Node is preloaded
// with there is not passed on to them.
export function startProgram(file, args, env = {}) {
  const { LD_PRELOAD: _nodeOnly, ...inherited } = process.env;
  const child = spawn(file, args, { env: { ...inherited, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const program = { child, stdout: '', stderr: '', exited: false };
  child.stdout.on('data', (d) => { program.stdout += d; });
  child.stderr.on('data', (d) => { program.stderr += d; });
  child.on('exit', () => { program.exited = true; });
  program.waitForLine = (pattern, timeoutMs = 60000) => waitFor(() => {
    for (const line of program.stdout.split('\n')) {
      const match = line.match(pattern);
      if (match) return match;
    }
    if (program.exited) throw new Error(`${file} exited:\n${program.stdout}\n${program.stderr}`);
    return null;
  }, timeoutMs, `${pattern} from ${file}`);
  program.stop = () => new Promise((resolve) => {
    if (program.exited) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
  return program;
}
