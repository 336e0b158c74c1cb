import { describe, expect, test } from "vitest";
import { defaultVariant, families, fontEntries, normaliseFamily, variantNames, variantsOf, type FontFaceInfo } from "./fonts";

const sys = (familyName: string, postScriptName: string): FontFaceInfo => ({ familyName, postScriptName, source: "system", cached: true });
const google = (family: string, variant: string, cached = false): FontFaceInfo => ({
  familyName: family,
  postScriptName: `${family}:${variant}`,
  source: "google",
  category: "sans-serif",
  cached,
});
const t = (key: string, options?: Record<string, unknown>) =>
  ({
    "render.fontWeights.regular": "Regular",
    "render.fontWeights.bold": "Bold",
    "render.fontWeights.light": "Light",
    "render.fontStyles.regularItalic": "Regular Italic",
  })[key] ?? (key === "render.fontStyles.italicWithName" ? `${options!.name} Italic` : key);

describe("font list", () => {
  test("family names lose one trailing style word", () => {
    const rows: Array<[string, string]> = [
      ["Noto Sans Bold", "Noto Sans"],
      ["Anime Ace-ExtraBold", "Anime Ace"],
      ["Foo_semibold", "Foo"],
      ["Wild Words", "Wild Words"],
      ["Bold", "Bold"],
      ["Comic Regular Bold", "Comic Regular"],
    ];
    for (const [name, expected] of rows) expect(normaliseFamily(name), name).toBe(expected);
  });

  test("entries add the names in use and Arial, once per PostScript name, sorted", () => {
    const entries = fontEntries([sys("Zed", "Zed"), sys("Arial", "ArialMT")], ["Wild Words", null, "Zed"]);
    expect(entries.map((e) => e.postScriptName)).toEqual(["ArialMT", "Wild Words", "Zed"]);
  });

  test("families and their variants, with names from weight and suffix", () => {
    const entries = [
      sys("Arial", "ArialMT"),
      sys("Arial Bold", "Arial-BoldMT"),
      google("Roboto", "regular"),
      google("Roboto", "700"),
      google("Roboto", "italic"),
      google("Roboto", "300i"),
    ];
    expect(families(entries).map((f) => f.name)).toEqual(["Arial", "Roboto"]);
    const arial = variantsOf("Arial", entries);
    expect(arial.map((v) => v.postScriptName)).toEqual(["ArialMT", "Arial-BoldMT"]);
    expect(variantNames(arial, t)).toEqual(["Regular", "Bold"]);
    const roboto = variantsOf("Roboto", entries);
    expect(variantNames(roboto, t)).toEqual(["Regular", "Bold", "Regular Italic", "Light Italic"]);
    expect(defaultVariant(roboto)?.postScriptName).toBe("Roboto:regular");
    expect(variantNames([sys("X", "X-Regular"), google("X", "400")], t)).toEqual(["Regular (System)", "Regular (Google)"]);
  });
});
