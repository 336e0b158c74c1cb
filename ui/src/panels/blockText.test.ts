import { describe, expect, test } from "vitest";
import { createTextSender } from "./BlockText";

describe("text typed in a card", () => {
  test("one change on its way at a time; what was typed meanwhile goes once it lands, the latest only", async () => {
    const sent: string[] = [];
    const landings: Array<() => void> = [];
    const sender = createTextSender((text) => {
      sent.push(text);
      return new Promise<void>((resolve) => landings.push(resolve));
    });
    sender.flush("H");
    sender.flush("He");
    sender.flush("Hel");
    expect(sent).toEqual(["H"]);
    expect(sender.busy()).toBe(true);
    landings.shift()!();
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toEqual(["H", "Hel"]);
    landings.shift()!();
    await Promise.resolve();
    await Promise.resolve();
    expect(sender.busy()).toBe(false);
    // The same text again, or the stored text after a re-read, is not sent.
    sender.flush("Hel");
    sender.reset("Hello");
    sender.flush("Hello");
    expect(sent).toEqual(["H", "Hel"]);
  });

  test("a refused change does not stop the next one", async () => {
    const sent: string[] = [];
    let fail = true;
    const sender = createTextSender(async (text) => {
      sent.push(text);
      if (fail) {
        fail = false;
        throw new Error("refused");
      }
    });
    sender.flush("a");
    sender.flush("ab");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent).toEqual(["a", "ab"]);
  });
});
