// The font list of the Render tab: entries, families, variants and the
// names of styles.

export interface FontFaceInfo {
  familyName: string;
  postScriptName: string;
  source: "system" | "google" | string;
  category?: string | null;
  cached?: boolean;
}

export const STYLE_WORDS = [
  "Bold",
  "Italic",
  "Light",
  "Medium",
  "Regular",
  "Condensed",
  "Black",
  "Thin",
  "ExtraBold",
  "ExtraLight",
  "Semibold",
  "Semilight",
  "DemiBold",
  "Demibold",
  "Extra",
  "Ultra",
  "UltraBold",
  "UltraLight",
  "Heavy",
  "Book",
  "Normal",
  "Oblique",
];
const LONGEST_FIRST = [...STYLE_WORDS].sort((a, b) => b.length - a.length);

export const CATEGORY_CHIPS: Array<{ id: string; category: string | null }> = [
  { id: "all", category: null },
  { id: "hand", category: "handwriting" },
  { id: "display", category: "display" },
  { id: "sans", category: "sans-serif" },
  { id: "serif", category: "serif" },
  { id: "mono", category: "monospace" },
];
export const chipLabel = (id: string) => id[0].toUpperCase() + id.slice(1);

const systemFont = (name: string): FontFaceInfo => ({ familyName: name, postScriptName: name, source: "system", cached: true });

// The listed fonts plus the names in use, sorted by family, one entry per PostScript name.
export function fontEntries(fonts: FontFaceInfo[], inUse: Array<string | null | undefined>): FontFaceInfo[] {
  const all = [...fonts, ...inUse.filter((name): name is string => !!name).map(systemFont)];
  all.push({ familyName: "Arial", postScriptName: "ArialMT", source: "system", cached: true });
  const seen = new Set<string>();
  const unique = all.filter((font) => !seen.has(font.postScriptName) && !!seen.add(font.postScriptName));
  return unique.sort((a, b) => a.familyName.localeCompare(b.familyName));
}

// A family name without one trailing style word.
export function normaliseFamily(name: string): string {
  for (const word of LONGEST_FIRST) {
    const match = new RegExp(`[ _-]?${word}$`, "i").exec(name);
    if (match && match.index > 0) return name.slice(0, match.index);
  }
  return name;
}

export interface Family {
  name: string;
  entry: FontFaceInfo;
}

// One entry per normalised family name, sorted by name.
export function families(entries: FontFaceInfo[]): Family[] {
  const byName = new Map<string, Family>();
  for (const entry of entries) {
    const name = normaliseFamily(entry.familyName);
    const known = byName.get(name);
    if (!known || entry.postScriptName === name) byName.set(name, { name, entry });
  }
  return [...byName.values()].sort((a, b) => a.name.localeCompare(b.name));
}

export function variantsOf(family: string, entries: FontFaceInfo[]): FontFaceInfo[] {
  const lower = family.toLowerCase();
  const compact = lower.replace(/\s/g, "");
  return entries.filter((entry) => {
    if (normaliseFamily(entry.familyName).toLowerCase() === lower) return true;
    const ps = entry.postScriptName.toLowerCase();
    if (!ps.includes(compact)) return false;
    const head = ps.split(/[:_-]/)[0];
    if (head.replace(/[\s_-]/g, "") !== compact) return false;
    const rest = ps.slice(head.length);
    return rest === "" || /^[-_ ]/.test(rest) || STYLE_WORDS.some((word) => rest.includes(word.toLowerCase()));
  });
}

// The variant a chosen family starts with: its regular one, else its first.
export function defaultVariant(variants: FontFaceInfo[]): FontFaceInfo | undefined {
  return variants.find((v) => /regular|400/i.test(v.postScriptName)) ?? variants[0];
}

export const WEIGHT_KEYS: Record<number, string> = {
  100: "thin",
  200: "extraLight",
  300: "light",
  400: "regular",
  500: "medium",
  600: "semiBold",
  700: "bold",
  800: "extraBold",
  900: "black",
};

// A Google PostScript name is family:variant; the digits are the weight, "i" italic.
export function googleVariant(postScriptName: string): { weight: number; italic: boolean } | null {
  const colon = postScriptName.lastIndexOf(":");
  if (colon < 0) return null;
  const variant = postScriptName.slice(colon + 1).toLowerCase();
  const digits = /\d+/.exec(variant);
  return { weight: digits ? Number(digits[0]) : 400, italic: variant.includes("i") };
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

function plainVariantName(entry: FontFaceInfo, t: Translate): string {
  const google = entry.source === "google" ? googleVariant(entry.postScriptName) : null;
  if (google) {
    const key = WEIGHT_KEYS[google.weight];
    const name = key ? t(`render.fontWeights.${key}`) : String(google.weight);
    if (!google.italic) return name;
    if (google.weight === 400) return t("render.fontStyles.regularItalic");
    return t("render.fontStyles.italicWithName", { name });
  }
  const dash = entry.postScriptName.indexOf("-");
  const suffix = dash >= 0 ? entry.postScriptName.slice(dash + 1).replace(/(MT|PS)$/, "") : "";
  return suffix || t("render.fontWeights.regular");
}

// The style list's names; a name two variants share names their sources.
export function variantNames(variants: FontFaceInfo[], t: Translate): string[] {
  const names = variants.map((v) => plainVariantName(v, t));
  return names.map((name, i) =>
    names.indexOf(name) !== names.lastIndexOf(name) ? `${name} (${variants[i].source === "google" ? "Google" : "System"})` : name,
  );
}

// The CSS face of a system variant, from the words of its PostScript name.
export function systemFace(entry: FontFaceInfo): { weight: number; style: "normal" | "italic" } {
  const ps = entry.postScriptName.toLowerCase();
  const weight = /thin|hairline/.test(ps)
    ? 100
    : /extralight|ultralight/.test(ps)
      ? 200
      : /light/.test(ps)
        ? 300
        : /medium/.test(ps)
          ? 500
          : /semibold|demibold/.test(ps)
            ? 600
            : /extrabold|ultrabold/.test(ps)
              ? 800
              : /black|heavy/.test(ps)
                ? 900
                : /bold/.test(ps)
                  ? 700
                  : 400;
  return { weight, style: /italic|oblique/.test(ps) ? "italic" : "normal" };
}
