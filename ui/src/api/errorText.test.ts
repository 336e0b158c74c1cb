import i18n from "i18next";
import { beforeAll, describe, expect, test } from "vitest";
import { TABLES } from "../locales/tables";
import { errorText, modelRefusal } from "./errorText";

beforeAll(async () => {
  await i18n.init({
    lng: "en-US",
    resources: { "en-US": { translation: TABLES["en-US"] }, "ja-JP": { translation: TABLES["ja-JP"] } },
    showSupportNotice: false,
  });
});

async function inJapanese(check: () => void) {
  await i18n.changeLanguage("ja-JP");
  try {
    check();
  } finally {
    await i18n.changeLanguage("en-US");
  }
}

const metadata = (tail: string) =>
  "run step `lama-manga`: failed to load engine `lama-manga`: failed to fetch HF metadata for " +
  "`mayocream/lama-manga/lama-manga.safetensors`: " + tail;
const url = "`http://127.0.0.1:4100/mayocream/lama-manga/resolve/main/lama-manga.safetensors`";

describe("a model the hub refused, told apart from a connection that failed", () => {
  test.each([
    // Refusals: which model, and why, with the hub's own words when it gave any.
    [metadata(`${url} answered 403: Access to this model is restricted.`),
      "The model hub refused mayocream/lama-manga (lama-manga.safetensors): access to this model is not granted (HTTP 403). The hub says: Access to this model is restricted."],
    [metadata(`${url} answered 401`),
      "The model hub refused mayocream/lama-manga (lama-manga.safetensors): it asks for a sign-in (HTTP 401)."],
    [metadata(`${url} answered 404`),
      "The model hub does not have mayocream/lama-manga (lama-manga.safetensors) (HTTP 404): it may have been removed or renamed."],
    // The file itself refused after its metadata was read.
    ["failed to download HF model file `org/aot/sub/aot.safetensors`: fetch failed for range bytes=0-9 of `http://h/x`: HTTP status 403",
      "The model hub refused org/aot (sub/aot.safetensors): access to this model is not granted (HTTP 403)."],
    // No refusal: the server's words as they came.
    [metadata("connection refused"), metadata("connection refused")],
    [metadata(`${url} answered 500`), metadata(`${url} answered 500`)],
    [metadata(`${url} answered 429`), metadata(`${url} answered 429`)],
    ["run engine: out of memory", "run engine: out of memory"],
  ])("%s", (message, shown) => {
    expect(errorText(message)).toBe(shown);
  });

  test("the hub's words are taken whole, colons included, and nothing of the address", () => {
    expect(modelRefusal(metadata(`${url} answered 403: Gated: ask the authors: they decide`))).toEqual({
      model: "mayocream/lama-manga (lama-manga.safetensors)",
      status: 403,
      hubSays: "Gated: ask the authors: they decide",
    });
  });
});

describe("a hub that gave no answer: which model, and to check the connection", () => {
  const unreachable = (model: string) =>
    `The model ${model} could not be downloaded: the model hub could not be reached. Check the connection, then try again.`;
  test.each([
    // The connection closed before any reply (libcurl's "Empty reply from server").
    [metadata(`the model hub could not be reached: the request to ${url} failed: Empty reply from server`),
      unreachable("mayocream/lama-manga (lama-manga.safetensors)")],
    // Nobody listens at the hub's address, under Detect's own context.
    ["run step `detect`: failed to download config.json from brightfen/speech-bubble-segmentation: " +
      "failed to fetch HF metadata for `brightfen/speech-bubble-segmentation/config.json`: " +
      "the model hub could not be reached: failed to connect to `http://127.0.0.1:9/x`: Couldn't connect to server",
      unreachable("brightfen/speech-bubble-segmentation (config.json)")],
    ["run step `aot`: failed to load engine `aot`: HF metadata request timed out for `org/m/m.bin`",
      "The model org/m (m.bin) could not be downloaded: the model hub did not answer in time. Check the connection, then try again."],
    // The library's words alone name no kind: shown as they came.
    [metadata("Couldn't connect to server"), metadata("Couldn't connect to server")],
  ])("%s", (message, shown) => {
    expect(errorText(message)).toBe(shown);
  });

  test("in another language, from its own table", () =>
    inJapanese(() =>
      expect(errorText("HF metadata request timed out for `org/m/m.bin`")).toBe(
        "モデル org/m (m.bin) をダウンロードできませんでした。モデルハブが時間内に応答しませんでした。接続を確認してから、もう一度お試しください。",
      ),
    ));
});

describe("a provider without its key or address says what it needs and where to enter it", () => {
  test.each([
    ["translate page 1: api_key is required for openai",
      "This provider needs an API key (OpenAI): enter it in Settings › API Keys."],
    ["base_url is required for openai-compatible",
      "This provider needs a base URL (OpenAI-compatible): enter it in Settings › API Keys."],
    ["api_key is required for acme-ai", "This provider needs an API key (acme-ai): enter it in Settings › API Keys."],
  ])("%s", (message, shown) => {
    expect(errorText(message)).toBe(shown);
  });

  test("in another language, from its own table", () =>
    inJapanese(() =>
      expect(errorText("api_key is required for openai")).toBe(
        "このプロバイダーには API キーが必要です（OpenAI）。設定 › API キー で入力してください。",
      ),
    ));
});

describe("a provider that refused its key says so, where to change it, and then its own words", () => {
  const where = "change it in Settings › API Keys.";
  test.each([
    ["translate page 1: openai API request failed (401 Unauthorized): Incorrect API key provided: sk-te***. You can find your API key at https://platform.openai.com/account/api-keys.",
      `OpenAI refused the API key (HTTP 401): ${where} The provider says: Incorrect API key provided: sk-te***. You can find your API key at https://platform.openai.com/account/api-keys.`],
    ["claude API request failed (401 Unauthorized): invalid x-api-key",
      `Claude refused the API key (HTTP 401): ${where} The provider says: invalid x-api-key`],
    ["gemini API request failed (403 Forbidden): API key not valid. Please pass a valid API key.",
      `Gemini refused the API key (HTTP 403): ${where} The provider says: API key not valid. Please pass a valid API key.`],
    ["deepseek API request failed (401 Unauthorized): Authentication Fails, Your api key: ****1234 is invalid",
      `DeepSeek refused the API key (HTTP 401): ${where} The provider says: Authentication Fails, Your api key: ****1234 is invalid`],
    ["openai-compatible API request failed (401 Unauthorized): ",
      `OpenAI-compatible refused the API key (HTTP 401): ${where}`],
    ["DeepL API failed (403 Forbidden): Forbidden",
      `DeepL refused the API key (HTTP 403): ${where} The provider says: Forbidden`],
    ["Google Translate API failed (403 Forbidden): API key not valid: [REDACTED]",
      `Google Translate refused the API key (HTTP 403): ${where} The provider says: API key not valid: [REDACTED]`],
    ["Caiyun API failed (401 Unauthorized): Invalid token",
      `Caiyun refused the API key (HTTP 401): ${where} The provider says: Invalid token`],
    // Other failures stay the provider's words as they came.
    ["openai API request failed (400 Bad Request): model not found",
      "openai API request failed (400 Bad Request): model not found"],
    ["openai API request failed (4010 odd): x", "openai API request failed (4010 odd): x"],
    ["DeepL API failed (456 <unknown status code>): quota", "DeepL API failed (456 <unknown status code>): quota"],
    ["provider_quota_exceeded:openai", "provider_quota_exceeded:openai"],
  ])("%s", (message, shown) => {
    expect(errorText(message)).toBe(shown);
  });

  test("in another language, from its own table", async () => {
    await i18n.changeLanguage("ja-JP");
    try {
      expect(errorText("claude API request failed (401 Unauthorized): invalid x-api-key")).toBe(
        "Claude が API キーを拒否しました（HTTP 401）。設定 › API キー で変更してください。 プロバイダーからのメッセージ: invalid x-api-key",
      );
    } finally {
      await i18n.changeLanguage("en-US");
    }
  });
});
