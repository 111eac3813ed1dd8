// One fresh process for the update module (it starts once per process): runs the named case and
// prints its observations as one JSON line for updates.test.mjs to judge.
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const updates = require(process.env.PEXON_UPDATES_MODULE);
const FRAMEWORK = process.env.PEXON_UPDATE_FRAMEWORK;
const [name, ...args] = process.argv.slice(2);

const events = [];
const onEvent = (event) => events.push(event);

async function waitFor(condition, timeoutMs = 60000, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(events)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function errorOf(call) {
  try {
    call();
    return null;
  } catch (e) {
    return { type: e.constructor.name, message: e.message };
  }
}

const calls = () => {
  const file = `${process.env.PEXON_UPDATE_SCRIPT}.calls`;
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
};

const cases = {
  // A start that fails in the framework leaves the module as if never started.
  async restart(goodScript) {
    const failedStart = errorOf(() => updates.start(FRAMEWORK, onEvent));
    const checkAfterFailure = errorOf(() => updates.check('interactive'));
    process.env.PEXON_UPDATE_SCRIPT = goodScript;
    const start = errorOf(() => updates.start(FRAMEWORK, onEvent));
    const secondStart = errorOf(() => updates.start(FRAMEWORK, onEvent));
    const laterMode = errorOf(() => updates.check('later'));
    updates.check('interactive');
    await waitFor(() => events.length >= 1, 60000, 'the check');
    return { failedStart, checkAfterFailure, start, secondStart, laterMode, events };
  },

  // Every event type through one interactive check, then the channel rule in background checks.
  async events(count) {
    updates.setAllowedChannels(['beta']);
    updates.start(FRAMEWORK, onEvent);
    updates.check('interactive');
    await waitFor(() => events.length >= Number(count), 60000, 'the interactive events');
    await waitFor(() => calls().includes('showUpdateInFocus'), 60000, 'the update brought into focus');
    const interactive = events.splice(0);

    const refused = errorOf(() => updates.setAllowedChannels(['beta', '']));
    updates.check('background');
    await waitFor(() => events.length >= 2, 60000, 'the beta check');
    const withBeta = events.splice(0);
    updates.setAllowedChannels([]);
    updates.check('background');
    await waitFor(() => events.length >= 2, 60000, 'the check without channels');
    return { interactive, refused, withBeta, withoutChannels: events.splice(0), calls: calls() };
  },

  // stop() closes the update alert that a check keeps open.
  async modal() {
    updates.start(FRAMEWORK, onEvent);
    updates.stop();  // no alert yet: nothing to close
    const before = calls();
    updates.check('interactive');
    const deadline = Date.now() + 30000;
    while (events.length === 0 && Date.now() < deadline) {
      updates.stop();
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return { before, events, calls: calls() };
  },

  // Scheduled updates in and out of the first 30 seconds, active and inactive.
  async rule() {
    updates.start(FRAMEWORK, onEvent);
    const results = [];
    for (const [active, offset] of [['1', '10'], ['1', '31'], ['0', '10'], ['0', '31']]) {
      process.env.PEXON_TEST_APP_ACTIVE = active;
      process.env.PEXON_TEST_UPTIME_OFFSET = offset;
      const checksBefore = calls().filter((c) => c === 'checkForUpdates').length;
      updates.check('background');
      await waitFor(() => events.some((e) => e.type === 'attended'), 60000, 'the session');
      if (active === '1' && offset === '10') await waitFor(() => events.some((e) => e.type === 'found'), 60000, 'found');
      const checksAfter = calls().filter((c) => c === 'checkForUpdates').length;
      results.push({ active, offset, events: events.splice(0), shownInFront: checksAfter - checksBefore });
    }
    return results;
  },
};

const result = await cases[name](...args);
process.stdout.write(`${JSON.stringify(result)}\n`);
process.exit(0);
