// pexon_updates as the shell loads it: argument rules, the start texts, forced preferences, and
// (each in a fresh process, since an updater starts once per process) the events of scripted
// checks, restarting after a failed start, closing the update alert and the 30-second rule.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { loadModule, runNode, tempDir, throwsExactly } from './helpers.mjs';

const updates = loadModule('PEXON_UPDATES_MODULE');
const FRAMEWORK = process.env.PEXON_UPDATE_FRAMEWORK;
const CHILD = fileURLToPath(new URL('./updates-child.mjs', import.meta.url));
const f = () => {};

async function child(t, name, { scenario, env = {}, args = [] } = {}) {
  const dir = tempDir(t);
  const script = join(dir, 'scenario.json');
  writeFileSync(script, typeof scenario === 'string' ? scenario : JSON.stringify(scenario ?? {}));
  const run = await runNode(CHILD, [name, ...args.map((a) => (typeof a === 'function' ? a(dir) : a))],
    { PEXON_UPDATE_SCRIPT: script, ...env });
  assert.equal(run.status, 0, `${name} failed:\n${run.stderr}`);
  return { result: JSON.parse(run.stdout.trim().split('\n').pop()), script };
}

test('exports', () => {
  assert.deepEqual(Object.keys(updates).sort(), ['check', 'forcedPreference', 'setAllowedChannels', 'start', 'stop']);
});

test('wrong calls throw their TypeErrors', () => {
  const cases = [
    [() => updates.start(FRAMEWORK), 'start(frameworkPath, onEvent)'],
    [() => updates.start(1, f), 'start(frameworkPath, onEvent)'],
    [() => updates.start(FRAMEWORK, f, 1), 'start(frameworkPath, onEvent)'],
    [() => updates.setAllowedChannels(), 'setAllowedChannels(channels)'],
    [() => updates.setAllowedChannels('beta'), 'setAllowedChannels(channels)'],
    [() => updates.setAllowedChannels(['beta', '']), 'each channel must be a non-empty string'],
    [() => updates.setAllowedChannels(['beta', 1]), 'each channel must be a non-empty string'],
    [() => updates.check(), 'check(mode)'],
    [() => updates.check(1), 'check(mode)'],
    [() => updates.check('later'), 'mode must be "interactive" or "background", not "later"'],
    [() => updates.check('Interactive'), 'mode must be "interactive" or "background", not "Interactive"'],
    [() => updates.forcedPreference('key'), 'forcedPreference(key, domain)'],
    [() => updates.forcedPreference('key', 1), 'forcedPreference(key, domain)'],
  ];
  for (const [call, message] of cases) throwsExactly(call, TypeError, message);
  throwsExactly(() => updates.check('interactive'), Error, 'Sparkle is not started');
  throwsExactly(() => updates.check('background'), Error, 'Sparkle is not started');
  assert.equal(updates.stop('ignored'), undefined);
});

test('start refuses what is not the update framework', (t) => {
  const dir = tempDir(t);
  const empty = join(dir, 'Empty.framework');
  mkdirSync(empty);
  const broken = join(dir, 'Broken.framework');
  mkdirSync(broken);
  writeFileSync(join(broken, 'Broken'), 'not a shared object');
  // A real shared object of this process that has no updater classes.
  const maps = readFileSync('/proc/self/maps', 'utf8');
  const library = maps.split('\n').map((l) => l.split(/\s+/)[5]).find((p) => p && /\/libm\.so|\/libc\.so/.test(p));
  const other = join(dir, 'Other.framework');
  mkdirSync(other);
  copyFileSync(library, join(other, 'Other'));

  throwsExactly(() => updates.start('no-such.framework', f), Error, 'no Sparkle framework at no-such.framework');
  throwsExactly(() => updates.start(empty, f), Error, `no Sparkle framework at ${empty}`);
  assert.throws(() => updates.start(broken, f), (e) => {
    assert.equal(e.constructor, Error);
    assert.ok(e.message.startsWith(`could not load ${broken}: `), e.message);
    assert.ok(e.message.length > `could not load ${broken}: `.length, e.message);
    return true;
  });
  throwsExactly(() => updates.start(other, f), Error,
    `${other} has no SPUUpdater or SPUStandardUserDriver: not Sparkle 2`);
  // None of them started anything.
  throwsExactly(() => updates.check('interactive'), Error, 'Sparkle is not started');
});

describe('forcedPreference', () => {
  test('forced values by type, and what is not forced', (t) => {
    const dir = tempDir(t);
    process.env.PEXON_MANAGED_PREFERENCES_DIR = dir;
    t.after(() => { delete process.env.PEXON_MANAGED_PREFERENCES_DIR; });
    writeFileSync(join(dir, 'pexon.app.json'), JSON.stringify({
      SUEnableAutomaticChecks: false, SUScheduledCheckInterval: 3600, Ratio: 0.25, SUFeedURL: 'https://updates.invalid/feed',
      Cleared: null, List: ['a'], Nested: { a: 1 },
    }));
    writeFileSync(join(dir, 'damaged.json'), '{"SUEnableAutomaticChecks": tru');
    writeFileSync(join(dir, '..json'), JSON.stringify({ key: true }));
    const cases = [
      ['SUEnableAutomaticChecks', 'pexon.app', false],
      ['SUScheduledCheckInterval', 'pexon.app', 3600],
      ['Ratio', 'pexon.app', 0.25],
      ['SUFeedURL', 'pexon.app', 'https://updates.invalid/feed'],
      ['Cleared', 'pexon.app', null],
      ['Missing', 'pexon.app', null],
      ['SUEnableAutomaticChecks', 'other.app', null],
      ['SUEnableAutomaticChecks', 'damaged', null],
      // A domain that is not one plain name never names a file.
      ['key', '.', null],
      ['SUFeedURL', `../${dir.split('/').pop()}/pexon.app`, null],
      ['SUFeedURL', '', null],
      ['key', '..', null],
    ];
    for (const [key, domain, expected] of cases) {
      assert.strictEqual(updates.forcedPreference(key, domain), expected, `${key} of ${domain}`);
    }
    throwsExactly(() => updates.forcedPreference('List', 'pexon.app'), Error,
      'List is forced to a array, not a boolean, number or string');
    throwsExactly(() => updates.forcedPreference('Nested', 'pexon.app'), Error,
      'Nested is forced to a object, not a boolean, number or string');
  });
});

describe('a started updater', () => {
  test('a start the framework refuses can be tried again', async (t) => {
    const good = { interactive: [{ call: 'found', item: { version: '2.0' } }] };
    const { result } = await child(t, 'restart', {
      scenario: '[not json',
      args: [(dir) => { const p = join(dir, 'good.json'); writeFileSync(p, JSON.stringify(good)); return p; }],
    });
    const host = dirname(process.execPath);
    assert.equal(result.failedStart.type, 'Error');
    assert.match(result.failedStart.message,
      new RegExp(`^Sparkle did not start for ${host.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: the update scenario .*scenario\\.json is not a JSON object$`));
    assert.deepEqual(result.checkAfterFailure, { type: 'Error', message: 'Sparkle is not started' });
    assert.equal(result.start, null);
    assert.deepEqual(result.secondStart, { type: 'Error', message: 'Sparkle is started already' });
    assert.deepEqual(result.laterMode, { type: 'TypeError', message: 'mode must be "interactive" or "background", not "later"' });
    assert.deepEqual(result.events, [{ type: 'found', version: '2.0' }]);
  });

  test('every event type with its members', async (t) => {
    const interactive = [
      { call: 'found', item: { displayVersion: '', version: '2.1', length: 10 } },
      { call: 'found', item: { displayVersion: '2.1 beta', version: '210' } },
      { call: 'found', item: {} },
      { call: 'notFound' },
      { call: 'choice', choice: 0 },
      { call: 'choice', choice: 5 },
      { call: 'choice', choice: 1 },
      { call: 'downloadStarting', item: { version: '2.1', length: 123456789 }, url: 'https://updates.invalid/app-2.1.tar.xz' },
      { call: 'downloaded' },
      { call: 'downloadFailed', domain: 'NSURLErrorDomain', code: -1001, description: 'timed out' },
      { call: 'downloadCancelled' },
      { call: 'installing' },
      { call: 'aborted', domain: 'SUSparkleErrorDomain', code: 4, description: 'The update is improperly signed.' },
      { call: 'scheduled', item: { version: '3.0' }, immediateFocus: true },
      { call: 'scheduled', item: { displayVersion: '3.0 final', version: '300' }, immediateFocus: false },
      { call: 'scheduled', item: {}, immediateFocus: false },
      { call: 'attention' },
      { call: 'sessionFinished' },
    ];
    const expected = [
      { type: 'found', version: '2.1' },
      { type: 'found', version: '2.1 beta' },
      { type: 'found', version: null },
      { type: 'notFound' },
      { type: 'choice', choice: 'skip' },
      { type: 'choice', choice: 'dismiss' },
      { type: 'choice', choice: 'install' },
      { type: 'downloadStarting', url: 'https://updates.invalid/app-2.1.tar.xz', expectedBytes: 123456789 },
      { type: 'downloaded' },
      { type: 'downloadFailed' },
      { type: 'downloadCancelled' },
      { type: 'installing' },
      { type: 'aborted', domain: 'SUSparkleErrorDomain', code: 4, description: 'The update is improperly signed.' },
      // The update in immediate focus is shown by the framework: no event.
      { type: 'waiting', version: '3.0 final' },
      { type: 'waiting', version: null },
      { type: 'attended' },
      { type: 'attended' },
    ];
    const background = [
      { call: 'found', item: { version: '4.0', channel: 'beta' } },
      { call: 'found', item: { version: '5.0', channel: 'alpha' } },
    ];
    const { result } = await child(t, 'events', {
      scenario: { interactive, background },
      env: { PEXON_TEST_APP_ACTIVE: '0' },
      args: [String(expected.length)],
    });
    assert.deepEqual(result.interactive, expected);
    // The "install" choice brought the update's window to the front after the check.
    assert.deepEqual(result.calls.slice(0, 2), ['checkForUpdates', 'showUpdateInFocus']);
    assert.deepEqual(result.refused, { type: 'TypeError', message: 'each channel must be a non-empty string' });
    // The refused call left ["beta"] in force; then no channel at all is allowed.
    assert.deepEqual(result.withBeta, [{ type: 'found', version: '4.0' }, { type: 'notFound' }]);
    assert.deepEqual(result.withoutChannels, [{ type: 'notFound' }, { type: 'notFound' }]);
  });

  test('stop closes an open update alert', async (t) => {
    const { result } = await child(t, 'modal', {
      scenario: { interactive: [{ call: 'modalAlert' }, { call: 'notFound' }] },
    });
    assert.deepEqual(result.before, []);
    assert.deepEqual(result.events, [{ type: 'notFound' }]);
    assert.ok(result.calls.includes('abortModal'), JSON.stringify(result.calls));
  });

  test('scheduled updates in the first 30 seconds come to the front only while active', async (t) => {
    const { result } = await child(t, 'rule', {
      scenario: {
        background: [{ call: 'scheduled', item: { version: '9.0' }, immediateFocus: false }, { call: 'sessionFinished' }],
        interactive: [{ call: 'found', item: { version: '9.0' } }],
      },
    });
    const waiting = [{ type: 'waiting', version: '9.0' }, { type: 'attended' }];
    assert.deepEqual(result, [
      { active: '1', offset: '10', events: [{ type: 'attended' }, { type: 'found', version: '9.0' }], shownInFront: 1 },
      { active: '1', offset: '31', events: waiting, shownInFront: 0 },
      { active: '0', offset: '10', events: waiting, shownInFront: 0 },
      { active: '0', offset: '31', events: waiting, shownInFront: 0 },
    ]);
  });
});
