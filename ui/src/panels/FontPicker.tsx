// The searchable font list: favourites and category chips, a star per row,
// ten rows in view, each drawn in its own font once loaded.
import * as Popover from "@radix-ui/react-popover";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, Search, Star } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, getGetGoogleFontFileUrl } from "../api/client";
import { usePreferences } from "../state/preferences";
import { CATEGORY_CHIPS, chipLabel, normaliseFamily, systemFace, type Family, type FontFaceInfo } from "./fonts";

export const FONT_ROW_PX = 28;
export const FONT_ROWS_VISIBLE = 10;

const loadedGoogleFaces = new Map<string, Promise<boolean>>();

// A Google face for display: fetched by the server, then loaded as a web
// font named after its PostScript name with ":" made "-".
export function fetchGoogleFace(postScriptName: string): Promise<boolean> {
  let loading = loadedGoogleFaces.get(postScriptName);
  if (!loading) {
    loading = (async () => {
      try {
        await api.fetchGoogleFont(postScriptName);
        const face = new FontFace(postScriptName.replace(/:/g, "-"), `url(${getGetGoogleFontFileUrl(postScriptName)})`);
        document.fonts.add(await face.load());
        return true;
      } catch {
        return false;
      }
    })();
    loadedGoogleFaces.set(postScriptName, loading);
  }
  return loading;
}

function FontRow({ family, favourite, selected, onChoose }: { family: Family; favourite: boolean; selected: boolean; onChoose: () => void }) {
  const entry = family.entry;
  const [googleReady, setGoogleReady] = useState(false);
  // Only a face the server already holds is drawn in its own font: browsing
  // the catalogue downloads nothing (a font is fetched when it is picked).
  useEffect(() => {
    if (entry.source !== "google" || !entry.cached) return;
    let live = true;
    void fetchGoogleFace(entry.postScriptName).then((ok) => live && setGoogleReady(ok));
    return () => {
      live = false;
    };
  }, [entry.postScriptName, entry.source, entry.cached]);
  const face = systemFace(entry);
  const style =
    entry.source === "google"
      ? googleReady
        ? { fontFamily: `"${entry.postScriptName.replace(/:/g, "-")}"` }
        : undefined
      : { fontFamily: `"${entry.familyName}"`, fontWeight: face.weight, fontStyle: face.style };
  return (
    <div className={`font-row${selected ? " selected" : ""}`} role="option" aria-selected={selected} onClick={onChoose}>
      <span className="font-name" style={style}>
        {family.name}
      </span>
      {entry.source === "google" && <span className="provider-badge">G</span>}
      <button
        className={`star${favourite ? " on" : ""}`}
        aria-label={`★ ${family.name}`}
        aria-pressed={favourite}
        onClick={(event) => {
          event.stopPropagation();
          const list = usePreferences.getState().favoriteFonts;
          usePreferences
            .getState()
            .setPreferences({ favoriteFonts: favourite ? list.filter((f) => f !== family.name) : [...list, family.name] });
        }}
      >
        <Star size={13} />
      </button>
    </div>
  );
}

export function FontPicker({
  entries,
  families,
  value,
  busy = null,
  onChoose,
}: {
  entries: FontFaceInfo[];
  families: Family[];
  value: string | undefined;
  // While a pick is fetched: what the trigger says instead of the font.
  busy?: string | null;
  onChoose: (family: string) => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [chip, setChip] = useState<string>("all");
  const favourites = usePreferences((s) => s.favoriteFonts);
  // A state, not a ref: the list mounts inside the popover after the
  // virtualiser's first pass, which must then run again to lay out rows.
  const [list, setList] = useState<HTMLDivElement | null>(null);

  // Every PostScript name of a family, for the search.
  const names = useMemo(() => {
    const index = new Map<string, string>();
    for (const entry of entries) {
      const family = normaliseFamily(entry.familyName);
      index.set(family, `${index.get(family) ?? ""}\n${entry.postScriptName.toLowerCase()}`);
    }
    return index;
  }, [entries]);

  const shown = useMemo(() => {
    const needle = query.trim().toLowerCase();
    const category = CATEGORY_CHIPS.find((c) => c.id === chip)?.category ?? null;
    return families.filter((family) => {
      if (chip === "favourites" && !favourites.includes(family.name)) return false;
      if (category && family.entry.category !== category) return false;
      if (!needle) return true;
      return (
        family.name.toLowerCase().includes(needle) ||
        (names.get(family.name) ?? "").includes(needle) ||
        family.entry.postScriptName.toLowerCase().includes(needle)
      );
    });
  }, [families, names, query, chip, favourites]);

  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => list,
    estimateSize: () => FONT_ROW_PX,
    initialRect: { width: 0, height: FONT_ROW_PX * FONT_ROWS_VISIBLE },
    overscan: 4,
  });

  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger asChild>
        <button className="select-trigger font-trigger" aria-label={t("render.fontLabel")} aria-busy={!!busy} disabled={!!busy}>
          {busy ? (
            <span className="font-busy">
              <span className="spinner" />
              {busy}
            </span>
          ) : (
            <span className={value ? "" : "placeholder"} style={value ? { fontFamily: `"${value}"` } : undefined}>
              {value ?? t("render.fontPlaceholder")}
            </span>
          )}
          <ChevronDown size={14} />
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover font-popover" side="bottom" align="start" sideOffset={4}>
          <div className="search-field">
            <Search size={14} />
            <input
              autoFocus
              value={query}
              placeholder={t("render.fontPlaceholder")}
              aria-label={t("render.fontPlaceholder")}
              onChange={(event) => setQuery(event.target.value)}
            />
          </div>
          <div className="chips" role="group">
            <button className="chip" aria-pressed={chip === "favourites"} aria-label="★" onClick={() => setChip(chip === "favourites" ? "all" : "favourites")}>
              <Star size={12} />
            </button>
            {CATEGORY_CHIPS.map((c) => (
              <button key={c.id} className="chip" aria-pressed={chip === c.id} onClick={() => setChip(c.id)}>
                {chipLabel(c.id)}
              </button>
            ))}
          </div>
          <div className="font-list" ref={setList} role="listbox" style={{ height: FONT_ROW_PX * FONT_ROWS_VISIBLE }}>
            {shown.length === 0 ? (
              <div className="font-empty">No fonts found</div>
            ) : (
              <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
                {virtualizer.getVirtualItems().map((row) => {
                  const family = shown[row.index];
                  return (
                    <div key={family.name} className="font-row-slot" style={{ transform: `translateY(${row.start}px)` }}>
                      <FontRow
                        family={family}
                        favourite={favourites.includes(family.name)}
                        selected={family.name === value}
                        onChoose={() => {
                          setOpen(false);
                          onChoose(family.name);
                        }}
                      />
                    </div>
                  );
                })}
              </div>
            )}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
