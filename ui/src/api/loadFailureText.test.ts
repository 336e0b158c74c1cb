// The model popover's line when the translation model did not load: a
// model the hub did not serve reads as a sentence, in every language, with
// none of the server's chain; any other reason after "Loading failed:".
import i18n from "i18next";
import { beforeAll, describe, expect, test } from "vitest";
import { LANGUAGES, TABLES } from "../locales/tables";
import { loadFailureText } from "./errorText";

beforeAll(async () => {
  await i18n.init({
    lng: "en-US",
    resources: Object.fromEntries(LANGUAGES.map((tag) => [tag, { translation: TABLES[tag] }])),
    showSupportNotice: false,
  });
});

const file = "unsloth/Qwen3.5-2B-GGUF/Qwen3.5-2B-Q4_K_M.gguf";
const model = "unsloth/Qwen3.5-2B-GGUF (Qwen3.5-2B-Q4_K_M.gguf)";
const address = "http://127.0.0.1:4100/unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf";
// As GET "/llm/current" keeps them, from a loopback hub.
const HANGS_UP = `failed to fetch HF metadata for \`${file}\`: the model hub could not be reached: the request to \`${address}\` failed: Empty reply from server`;
const NEVER_ANSWERS = `HF metadata request timed out for \`${file}\``;
const REFUSED = `failed to fetch HF metadata for \`${file}\`: \`${address}\` answered 404`;

describe("the popover's line for a load that failed", () => {
  test.each([
    ["the hub hangs up", HANGS_UP,
      `The model ${model} could not be downloaded: the model hub could not be reached. Check the connection, then try again.`],
    ["the hub never answers", NEVER_ANSWERS,
      `The model ${model} could not be downloaded: the model hub did not answer in time. Check the connection, then try again.`],
    ["the hub has no such file", REFUSED,
      `The model hub does not have ${model} (HTTP 404): it may have been removed or renamed.`],
    ["any other reason", "failed to load model: out of memory", "Loading failed: failed to load model: out of memory"],
  ])("%s", (_name, error, shown) => {
    expect(loadFailureText(error)).toBe(shown);
  });

  // Each language says it from its own table, with the model and without
  // the chain, the address or the English words of the hub's failure.
  test.each(LANGUAGES.flatMap((tag) => [[tag, HANGS_UP, "modelHubUnreachable"], [tag, NEVER_ANSWERS, "modelHubTimedOut"]]))(
    "%s: %s",
    async (tag, error, key) => {
      await i18n.changeLanguage(tag);
      try {
        const shown = loadFailureText(error);
        const errors = (TABLES[tag] as { errors: Record<string, string> }).errors;
        expect(shown).toBe(errors[key].replace("{{model}}", model));
        for (const chain of ["HF metadata", "could not be reached:", "127.0.0.1", "Empty reply"])
          expect(shown).not.toContain(chain);
      } finally {
        await i18n.changeLanguage("en-US");
      }
    },
  );
});
