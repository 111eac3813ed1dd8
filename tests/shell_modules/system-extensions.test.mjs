// pexon_system_extensions as the shell loads it: argument rules, the replacement rule, and the
// progress of requests answered by a scripted extension manager.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { loadModule, tempDir, throwsExactly, waitFor } from './helpers.mjs';

const sx = loadModule('PEXON_SYSTEM_EXTENSIONS_MODULE');
const ID = 'pexon.app.mac-vcam-extension';
const f = () => {};

// Submits a request and resolves with its events once the terminal one arrived.
function submit(kind, id) {
  return new Promise((resolve, reject) => {
    const events = [];
    const timer = setTimeout(() => reject(new Error(`no terminal event: ${JSON.stringify(events)}`)), 60000);
    sx.submit(kind, id, (event) => {
      events.push(event);
      if (event.type === 'finished' || event.type === 'failed') {
        clearTimeout(timer);
        resolve(events);
      }
    });
  });
}

function withScenario(t, scenario) {
  const file = join(tempDir(t), 'scenario.json');
  writeFileSync(file, JSON.stringify(scenario));
  process.env.PEXON_SYSTEM_EXTENSION_SCRIPT = file;
  t.after(() => { delete process.env.PEXON_SYSTEM_EXTENSION_SCRIPT; });
  return { answers: () => (existsSync(`${file}.answers`) ? readFileSync(`${file}.answers`, 'utf8') : '') };
}

test('exports', () => {
  assert.deepEqual(Object.keys(sx).sort(), ['shouldReplace', 'submit']);
});

describe('argument checks', () => {
  test('wrong calls throw their TypeErrors and submit nothing', () => {
    const cases = [
      [() => sx.submit('activate', ID), 'submit(kind, extensionId, onEvent)'],
      [() => sx.submit('activate', ID, f, 1), 'submit(kind, extensionId, onEvent)'],
      [() => sx.submit(1, ID, f), 'submit(kind, extensionId, onEvent)'],
      [() => sx.submit('activate', ID, {}), 'submit(kind, extensionId, onEvent)'],
      [() => sx.submit('install', 'x', f), 'kind must be "activate" or "deactivate", not "install"'],
      [() => sx.submit('Activate', ID, f), 'kind must be "activate" or "deactivate", not "Activate"'],
      [() => sx.submit('activate', '', f), 'extensionId must not be empty'],
      [() => sx.submit('', '', f), 'kind must be "activate" or "deactivate", not ""'],
      [() => sx.shouldReplace('312'), 'shouldReplace(existingBuild, replacementBuild)'],
      [() => sx.shouldReplace('312', 312), 'shouldReplace(existingBuild, replacementBuild)'],
    ];
    for (const [call, message] of cases) throwsExactly(call, TypeError, message);
  });

  test('shouldReplace compares the builds as strings', () => {
    assert.equal(sx.shouldReplace('312', '312'), false);
    assert.equal(sx.shouldReplace('312', '311'), true);
    assert.equal(sx.shouldReplace('312', '313'), true);
    assert.equal(sx.shouldReplace('0312', '312'), true);
  });
});

describe('requests', () => {
  test('without a scenario every request fails: no manager on this system', async () => {
    delete process.env.PEXON_SYSTEM_EXTENSION_SCRIPT;
    for (const kind of ['activate', 'deactivate']) {
      assert.deepEqual(await submit(kind, ID), [{
        type: 'failed', code: 1, domain: 'OSSystemExtensionErrorDomain',
        description: 'no system extension manager on this system',
      }]);
    }
  });

  test('an installed copy of the same build is kept, another build replaces it', async (t) => {
    const existing = { shortVersion: '1.4.2', build: '312', enabled: true };
    const scenario = withScenario(t, {
      activate: {
        [ID]: [
          { call: 'replacing', existing, replacement: { shortVersion: '1.4.2', build: '312' } },
          { call: 'replacing', existing: { ...existing, enabled: false }, replacement: { shortVersion: '1.4.1', build: '311' } },
          { call: 'needsUserApproval' },
          { call: 'finished', result: 0 },
        ],
      },
    });
    assert.deepEqual(await submit('activate', ID), [
      { type: 'replacing', existingVersion: '1.4.2 (312)', replacementVersion: '1.4.2 (312)', replace: false, existingEnabled: true },
      { type: 'replacing', existingVersion: '1.4.2 (312)', replacementVersion: '1.4.1 (311)', replace: true, existingEnabled: false },
      { type: 'needsUserApproval' },
      { type: 'finished', code: 0 },
    ]);
    assert.equal(scenario.answers(), 'cancel\nreplace\n');
  });

  test('a failure carries its domain, code and description', async (t) => {
    withScenario(t, {
      deactivate: {
        [ID]: [{ call: 'failed', domain: 'OSSystemExtensionErrorDomain', code: 8, description: 'request superseded' }],
      },
    });
    assert.deepEqual(await submit('deactivate', ID), [
      { type: 'failed', code: 8, domain: 'OSSystemExtensionErrorDomain', description: 'request superseded' },
    ]);
  });

  test('calls after the terminal event send nothing', async (t) => {
    const scenario = withScenario(t, {
      activate: {
        [ID]: [
          { call: 'finished', result: 1 },
          { call: 'needsUserApproval' },
          { call: 'replacing', existing: { shortVersion: '1', build: '1' }, replacement: { shortVersion: '2', build: '2' } },
          { call: 'failed', domain: 'd', code: 3, description: 'late' },
        ],
      },
    });
    const events = [];
    let ended = false;
    sx.submit('activate', ID, (event) => { events.push(event); ended = true; });
    // The late replacing call was still answered; everything it could have sent is queued by then.
    await waitFor(() => scenario.answers() === 'replace\n' && ended, 60000, 'the late answer');
    // One more pass of the event loop delivers whatever was queued before the answer.
    await new Promise((resolve) => setImmediate(resolve));
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.deepEqual(events, [{ type: 'finished', code: 1 }]);
  });

  test('an id or kind the scenario does not list fails as not found', async (t) => {
    withScenario(t, { activate: { [ID]: [{ call: 'finished', result: 0 }] } });
    for (const [kind, id] of [['activate', 'other.extension'], ['deactivate', ID]]) {
      assert.deepEqual(await submit(kind, id), [{
        type: 'failed', code: 4, domain: 'OSSystemExtensionErrorDomain', description: `extension not found: ${id}`,
      }]);
    }
  });

  test('several requests run at once, each to its own callback', async (t) => {
    withScenario(t, {
      activate: { [ID]: [{ call: 'needsUserApproval' }, { call: 'finished', result: 0 }] },
      deactivate: { [ID]: [{ call: 'finished', result: 1 }] },
    });
    const [a, d] = await Promise.all([submit('activate', ID), submit('deactivate', ID)]);
    assert.deepEqual(a, [{ type: 'needsUserApproval' }, { type: 'finished', code: 0 }]);
    assert.deepEqual(d, [{ type: 'finished', code: 1 }]);
  });
});
