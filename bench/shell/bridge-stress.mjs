// The bridge under load in the real window: rounds of 300 parallel calls (two commands, an app
// facility, an unknown command) for LP_STRESS_SECONDS (60 by default) in each of LP_STRESS_RUNS
// (5) fresh windows. Each run prints whether the program lived, how long, and how many calls were
// answered with their own result; the program must live through every run.
// Usage: node bridge-stress.mjs <program> (run-window.sh gives it a HOME, bus, keyring and X server)
import { alive, check, finish, programProcess, sleep, startDriver } from "../../tests/shell/webdriver.mjs";

const program = process.argv[2];
const seconds = Number(process.env.LP_STRESS_SECONDS || 60);
const runs = Number(process.env.LP_STRESS_RUNS || 5);

// One round after another in the page; the running count is kept on window.__stress.
const stress = `
  const i = window.__LUMENPOST__.invoke;
  const kinds = [() => i("accounts_list"), () => i("settings_get"), () => i("plugin:app|name"), () => i("no_such_command")];
  const good = [(r) => r.status === "fulfilled" && Array.isArray(r.value),
    (r) => r.status === "fulfilled" && r.value !== null && typeof r.value === "object" && "undo_send_secs" in r.value,
    (r) => r.status === "fulfilled" && r.value === "LumenPost",
    (r) => r.status === "rejected" && String(r.reason).includes("no_such_command")];
  window.__stress = { answered: 0, wrong: 0, rounds: 0 };
  (async () => {
    const end = performance.now() + arguments[0] * 1000;
    while (performance.now() < end) {
      const results = await Promise.allSettled(Array.from({ length: 300 }, (_, k) => kinds[k % 4]()));
      results.forEach((r, k) => { if (good[k % 4](r)) window.__stress.answered++; else window.__stress.wrong++; });
      window.__stress.rounds++;
    }
    window.__stress.done = true;
  })();
  return 1;`;

const lived = [];
for (let run = 1; run <= runs; run++) {
  const driver = await startDriver();
  try {
    const s = await driver.session(program);
    await s.open();
    const app = programProcess(driver, program);
    await sleep(2000);
    const began = Date.now();
    await s.sync(stress, [seconds]);
    let state = null;
    while (alive(app.pid)) {
      try { state = await s.sync("return window.__stress;", [], 5000); } catch { /* the window may be going */ }
      if (state && state.done) break;
      await sleep(250);
    }
    const survived = alive(app.pid);
    const secs = (Date.now() - began) / 1000;
    lived.push(survived);
    console.log(`bridge stress run ${run}: ${survived ? "alive" : "DIED"} after ${secs.toFixed(1)} s, ${state ? state.rounds : "?"} rounds, ` +
      `${state ? state.answered : "?"} calls answered with their own result, ${state ? state.wrong : "?"} wrong (last seen)`);
    if (survived) await s.close();
  } catch (error) {
    console.log(`bridge stress run ${run}: error ${String(error)}`);
    lived.push(false);
  } finally {
    driver.stop();
  }
}
check(`the program lived through ${runs} runs of ${seconds} s`, lived.every(Boolean), lived);
finish();
