// Closes a Vitest run with the plain "N passed, N failed" line CI reads; under
// VELUMI_REQUIRE_TEST_ENVIRONMENT (scripts/test.sh) a skipped test fails the run.
import type { Reporter, TestModule } from "vitest/node";

export default class CountReporter implements Reporter {
  onTestRunEnd(modules: ReadonlyArray<TestModule>) {
    let passed = 0;
    let failed = 0;
    let skipped = 0;
    for (const module of modules) {
      for (const test of module.children.allTests()) {
        const state = test.result().state;
        if (state === "passed") passed++;
        else if (state === "failed") failed++;
        else skipped++;
      }
    }
    console.log(`ui: ${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
    // scripts/test.sh runs on a machine set up with everything the tests
    // use: there a skipped table is one the run did not test.
    const required = !["", "0"].includes(process.env.VELUMI_REQUIRE_TEST_ENVIRONMENT ?? "");
    if (skipped && required) {
      console.log(`ui: ${skipped} skipped, which fails the run under VELUMI_REQUIRE_TEST_ENVIRONMENT`);
      process.exitCode = 1;
    }
  }
}
