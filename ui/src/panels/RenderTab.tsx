// The Render tab: the style of the selected blocks (or of the whole page,
// or the defaults when nothing is selected).
import * as Popover from "@radix-ui/react-popover";
import { useQuery } from "@tanstack/react-query";
import { AlignCenter, AlignLeft, AlignRight, Bold, Italic, Minus, Pipette, Plus } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import i18n from "i18next";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import type { SceneNode, ScenePage } from "../api/types";
import { applyOpFrom, queueAutoRender } from "../scene/actions";
import { currentScene, invalidateScene, textNodes } from "../scene/sceneQuery";
import { messageOf } from "../api/fetchApi";
import { queryClient } from "../api/queryClient";
import { showError, useEditorUi } from "../state/editorUi";
import { usePreferences } from "../state/preferences";
import { useSelection } from "../state/selection";
import { SelectMenu } from "../ui/SelectMenu";
import { FontPicker } from "./FontPicker";
import { defaultVariant, families, fontEntries, normaliseFamily, variantNames, variantsOf, type FontFaceInfo } from "./fonts";
import {
  clampStrokeWidth,
  editedStyle,
  hexToRgba,
  rgbaToHex,
  shownAlign,
  shownColor,
  shownEffect,
  shownFont,
  defaultFaceText,
  shownStroke,
  stepSize,
  STYLE_LABELS,
  styleOp,
  textOf,
  typedSize,
  type Rgba,
  type TextAlign,
  type TextStyle,
} from "./renderStyle";

export const FONTS_KEY = ["/api/v1/fonts"] as const;

function useFonts() {
  return useQuery({ queryKey: FONTS_KEY, queryFn: () => api.listFonts() as Promise<FontFaceInfo[]>, staleTime: 60_000 });
}

// The family the renderer picks for a block of this text when nothing names
// one; undefined while unknown or when no font resolves.
function useRendererDefault(text: string, needed: boolean) {
  const face = useQuery({
    queryKey: ["/api/v1/fonts/default-face", text],
    queryFn: () => api.getDefaultFace(text),
    enabled: needed,
    staleTime: 60_000,
    retry: false,
  });
  return needed ? face.data?.familyName : undefined;
}

// Applies a style edit to `targets` and queues a render of the page. The
// edit reads each block as the scene holds it when the edit's turn comes.
async function applyStyle(pageId: string, targets: SceneNode[], edit: (node: SceneNode) => Partial<TextStyle>, label: string) {
  if (targets.length === 0) return;
  const ids = targets.map((node) => node.id);
  await applyOpFrom(() => {
    const nodes = currentScene()?.pages[pageId]?.nodes ?? {};
    const latest = ids.map((id) => nodes[id]).filter((node): node is SceneNode => !!node);
    return styleOp(pageId, latest, edit, label);
  }).catch(() => undefined);
  queueAutoRender(pageId);
}

// Fetches an uncached Google variant before it is used: true when the
// variant can be used. A failed fetch is shown with the server's reason and
// the caller changes nothing (a style naming a font the server lacks would
// only make the render fail).
async function fetchIfUncached(variant: FontFaceInfo | undefined, failure: string, shownName: string): Promise<boolean> {
  if (!variant || variant.source !== "google" || variant.cached) return true;
  try {
    await api.fetchGoogleFont(variant.postScriptName);
    await queryClient.invalidateQueries({ queryKey: FONTS_KEY });
    await invalidateScene();
    return true;
  } catch (error) {
    console.error(failure, error);
    showError(i18n.t("render.fontFetchFailed", { family: shownName, message: messageOf(error) }));
    return false;
  }
}

function ColorPicker({
  color,
  label,
  onOpen,
  onChange,
}: {
  color: Rgba;
  label: string;
  onOpen?: () => void;
  onChange: (color: Rgba) => void;
}) {
  const hex = rgbaToHex(color);
  const [text, setText] = useState(hex);
  useEffect(() => setText(hex), [hex]);
  const eyeDropper = (window as unknown as { EyeDropper?: new () => { open: () => Promise<{ sRGBHex: string }> } }).EyeDropper;
  return (
    <Popover.Root onOpenChange={(open) => open && onOpen?.()}>
      <Popover.Trigger asChild>
        <button className="swatch-btn" aria-label={label}>
          <span className="swatch" style={{ background: hex }} />
          <span className="swatch-hex">{hex.toUpperCase()}</span>
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover color-popover" side="bottom" align="end" sideOffset={6}>
          <input
            type="color"
            className="color-wheel"
            value={hex}
            aria-label={label}
            onChange={(event) => onChange(hexToRgba(event.target.value, color[3])!)}
          />
          <div className="row">
            <input
              className="input mono"
              value={text}
              aria-label={`${label} hex`}
              onChange={(event) => {
                setText(event.target.value);
                const parsed = hexToRgba(event.target.value, color[3]);
                if (parsed) onChange(parsed);
              }}
            />
            {eyeDropper && (
              <button
                className="icon-btn"
                aria-label="Eyedropper"
                onClick={() =>
                  void new eyeDropper()
                    .open()
                    .then((result) => onChange(hexToRgba(result.sRGBHex, color[3])!))
                    .catch(() => undefined)
                }
              >
                <Pipette size={15} />
              </button>
            )}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function Stepper({
  value,
  placeholder,
  disabled,
  label,
  min,
  max,
  step,
  onStep,
  onType,
}: {
  value: string;
  placeholder?: string;
  disabled?: boolean;
  label: string;
  min: number;
  max: number;
  step: number;
  onStep: (direction: 1 | -1) => void;
  onType: (text: string) => void;
}) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <div className="stepper">
      <button className="icon-btn" aria-label={`${label} -`} disabled={disabled} onClick={() => onStep(-1)}>
        <Minus size={13} />
      </button>
      <input
        className="input"
        type="number"
        aria-label={label}
        value={text}
        min={min}
        max={max}
        step={step}
        placeholder={placeholder}
        disabled={disabled}
        onChange={(event) => setText(event.target.value)}
        onBlur={() => text !== value && onType(text)}
        onKeyDown={(event) => event.key === "Enter" && onType(text)}
      />
      <button className="icon-btn" aria-label={`${label} +`} disabled={disabled} onClick={() => onStep(1)}>
        <Plus size={13} />
      </button>
    </div>
  );
}

export function RenderTab({ page }: { page: ScenePage | undefined }) {
  const { t } = useTranslation();
  const selection = useSelection((s) => s.nodeIds);
  const defaultFont = usePreferences((s) => s.defaultFont);
  const renderEffect = useEditorUi((s) => s.renderEffect);
  const renderStroke = useEditorUi((s) => s.renderStroke);
  const [fetching, setFetching] = useState<string | null>(null);
  const fonts = useFonts();
  const blocks = textNodes(page).map(({ node }) => node);
  const selected = blocks.filter((node) => selection.has(node.id));
  const first = blocks[0];
  const shown = selected[0] ?? first;
  const pageId = page?.id;

  const firstFamily = textOf(first).style?.fontFamilies?.[0];
  const selectedFamily = textOf(selected[0]).style?.fontFamilies?.[0];
  const entries = useMemo(
    () => fontEntries(fonts.data ?? [], [defaultFont, selectedFamily, firstFamily]),
    [fonts.data, defaultFont, selectedFamily, firstFamily],
  );
  const familyList = useMemo(() => families(entries), [entries]);
  const namesNoFont = !textOf(shown).style?.fontFamilies?.[0] && !defaultFont;
  const rendererDefault = useRendererDefault(defaultFaceText(shown), namesNoFont);
  const font = shownFont(shown, defaultFont, rendererDefault);
  const fontEntry = entries.find((e) => e.postScriptName === font);
  const family = fontEntry ? normaliseFamily(fontEntry.familyName) : font;
  const variants = useMemo(() => (family ? variantsOf(family, entries) : []), [family, entries]);
  const names = variantNames(variants, t);
  const color = shownColor(shown);
  const align = shownAlign(shown, first);
  const effect = selected.length ? shownEffect(selected[0]) : renderEffect;
  const stroke = selected.length
    ? shownStroke(selected[0])
    : renderStroke
      ? { enabled: true, color: hexToRgba(renderStroke.color) ?? [255, 255, 255, 255], widthPx: renderStroke.width }
      : shownStroke(first);
  const size = textOf(selected[0]).style?.fontSize ?? null;

  const scope =
    selected.length > 1
      ? t("render.fontScopeBlocksCount", { count: selected.length })
      : selected.length === 1
        ? t("render.fontScopeBlockIndex", { index: blocks.indexOf(selected[0]) + 1 })
        : t("render.fontScopeGlobal");

  // Colour and alignment reach every block when none is selected.
  const toSelectedOrAll = (edit: (node: SceneNode) => Partial<TextStyle>) => {
    if (!pageId) return;
    if (selected.length) void applyStyle(pageId, selected, edit, STYLE_LABELS.multi);
    else void applyStyle(pageId, blocks, edit, STYLE_LABELS.bulk);
  };
  const toSelected = (edit: (node: SceneNode) => Partial<TextStyle>) => {
    if (pageId && selected.length) void applyStyle(pageId, selected, edit, STYLE_LABELS.multi);
  };
  const setFont = (postScriptName: string) => {
    if (!pageId || !selected.length) return usePreferences.getState().setPreferences({ defaultFont: postScriptName });
    toSelected(() => ({ fontFamilies: [postScriptName] }));
  };

  // A pick shows that it is working while its font is fetched.
  const pick = async (variant: FontFaceInfo | undefined, postScriptName: string, failure: string, shownName: string) => {
    setFetching(shownName);
    try {
      if (await fetchIfUncached(variant, failure, shownName)) setFont(postScriptName);
    } finally {
      setFetching(null);
    }
  };
  const chooseFamily = async (name: string) => {
    const variant = defaultVariant(variantsOf(name, entries));
    if (!variant) return;
    await pick(variant, variant.postScriptName, "Failed to fetch font:", name);
  };
  const chooseVariant = async (postScriptName: string) => {
    const variant = variants.find((v) => v.postScriptName === postScriptName);
    await pick(variant, postScriptName, "Failed to fetch font variant:", family ?? postScriptName);
  };
  const makeColorExplicit = () => {
    const targets = selected.length ? selected : blocks;
    if (!pageId || targets.every((node) => textOf(node).style?.color)) return;
    void applyStyle(pageId, targets, (node) => ({ color: shownColor(node) }), STYLE_LABELS.explicitColor);
  };
  const setStroke = (change: Partial<{ enabled: boolean; color: Rgba; widthPx: number }>) => {
    if (!selected.length) {
      const next = { ...stroke, ...change };
      useEditorUi.getState().set({
        renderStroke: next.enabled ? { color: rgbaToHex(next.color as Rgba), width: next.widthPx ?? 1.6 } : null,
      });
      return;
    }
    toSelected((node) => ({ stroke: { ...shownStroke(node), ...change } }));
  };
  const setEffect = (change: Partial<{ italic: boolean; bold: boolean }>) => {
    if (!selected.length) return useEditorUi.getState().set({ renderEffect: { ...renderEffect, ...change } });
    toSelected((node) => ({ effect: { ...shownEffect(node), ...change } }));
  };
  const strokeWidth = stroke.widthPx ?? 1.6;

  return (
    <div className="render-tab">
      <div className="scope-row">
        <span className={`scope-badge${selected.length ? " active" : ""}`}>{scope}</span>
      </div>
      <div className="field-grid">
        <div className="field">
          <span className="field-label">{t("render.fontLabel")}</span>
          <FontPicker
            entries={entries}
            families={familyList}
            value={family}
            busy={fetching ? t("render.fontFetching", { family: fetching }) : null}
            onChoose={(name) => void chooseFamily(name)}
          />
        </div>
        <div className="field narrow">
          <span className="field-label">{t("render.fontColorLabel")}</span>
          <ColorPicker
            color={color}
            label={t("render.fontColorLabel")}
            onOpen={makeColorExplicit}
            onChange={(next) => toSelectedOrAll(() => ({ color: next }))}
          />
        </div>
      </div>
      {variants.length > 1 && (
        <SelectMenu
          value={fontEntry && variants.includes(fontEntry) ? fontEntry.postScriptName : ""}
          label={t("render.fontStylePlaceholder")}
          placeholder={t("render.fontStylePlaceholder")}
          options={variants.map((v, i) => ({ value: v.postScriptName, label: names[i] }))}
          onValueChange={(value) => void chooseVariant(value)}
        />
      )}
      <div className="field">
        <span className="field-label">{t("render.fontSizeLabel")}</span>
        <Stepper
          value={size === null ? "" : String(size)}
          placeholder="auto"
          disabled={selected.length === 0}
          label={t("render.fontSizeLabel")}
          min={6}
          max={300}
          step={1}
          onStep={(direction) => toSelected((node) => ({ fontSize: stepSize(editedStyle(node, {}).fontSize, direction) }))}
          onType={(text) => {
            const value = typedSize(text);
            if (value !== null) toSelected(() => ({ fontSize: value }));
          }}
        />
      </div>
      <div className="field-grid">
        <div className="field">
          <span className="field-label">{t("render.effectLabel")}</span>
          <div className="segmented">
            <button aria-pressed={effect.italic} aria-label={t("render.effectItalic")} title={t("render.effectItalic")} onClick={() => setEffect({ italic: !effect.italic })}>
              <Italic size={14} />
            </button>
            <button aria-pressed={effect.bold} aria-label={t("render.effectBold")} title={t("render.effectBold")} onClick={() => setEffect({ bold: !effect.bold })}>
              <Bold size={14} />
            </button>
          </div>
        </div>
        <div className="field">
          <span className="field-label">{t("render.alignLabel")}</span>
          <div className="segmented">
            {(
              [
                ["left", "render.alignLeft", <AlignLeft size={14} key="l" />],
                ["center", "render.alignCenter", <AlignCenter size={14} key="c" />],
                ["right", "render.alignRight", <AlignRight size={14} key="r" />],
              ] as Array<[TextAlign, string, React.ReactNode]>
            ).map(([value, key, icon]) => (
              <button
                key={value}
                aria-pressed={align === value}
                aria-label={t(key)}
                title={t(key)}
                disabled={!blocks.length}
                onClick={() => toSelectedOrAll(() => ({ textAlign: value }))}
              >
                {icon}
              </button>
            ))}
          </div>
        </div>
      </div>
      <div className="field">
        <div className="field-head">
          <span className="field-label">{t("render.effectBorder")}</span>
          <button
            className="switch"
            role="switch"
            aria-checked={stroke.enabled}
            aria-label={t("render.effectBorder")}
            onClick={() => setStroke({ enabled: !stroke.enabled })}
          >
            <span />
          </button>
        </div>
        <div className="field-grid">
          <ColorPicker
            color={stroke.color}
            label={t("render.strokeColorLabel")}
            onChange={(next) => setStroke({ color: [next[0], next[1], next[2], stroke.color[3]] })}
          />
          <Stepper
            value={String(strokeWidth)}
            label={t("render.strokeWidthLabel")}
            min={0.2}
            max={24}
            step={0.1}
            onStep={(direction) => setStroke({ widthPx: clampStrokeWidth(strokeWidth + direction * 0.1) })}
            onType={(text) => {
              const value = Number(text);
              if (Number.isFinite(value)) setStroke({ widthPx: clampStrokeWidth(value) });
            }}
          />
        </div>
      </div>
    </div>
  );
}
