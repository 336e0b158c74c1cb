// Keybinds: one row per action, recorded by clicking it; Save stores the
// pending set, conflicts and all.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { confirm } from "../ui/confirm";
import { defaultShortcuts, isMac, usePreferences, type ShortcutId, type Shortcuts } from "../state/preferences";
import { TabHead } from "./EnginesTab";
import { conflicts, KEYBIND_ROWS, recordKey, sameShortcuts } from "./keybinds";

export const SAVED_MS = 2_000;
export const REFUSED_TEXT = "This key cannot be used as a shortcut";

function Keys({ text }: { text: string }) {
  const parts = text.split("+");
  const keys = parts.length > 1 && parts[parts.length - 1] === "" ? [...parts.slice(0, -2), "+"] : parts;
  return (
    <span className="key-caps">
      {keys.map((key, i) => (
        <kbd key={i}>{key}</kbd>
      ))}
    </span>
  );
}

export function KeybindsTab() {
  const { t } = useTranslation();
  const stored = usePreferences((s) => s.shortcuts);
  const [pending, setPending] = useState<Shortcuts>(stored);
  const [recording, setRecording] = useState<ShortcutId | null>(null);
  const [held, setHeld] = useState("");
  const [refused, setRefused] = useState(false);
  const [saved, setSaved] = useState(false);
  const mac = isMac();
  const clash = conflicts(pending);
  const label = (id: ShortcutId) => t(KEYBIND_ROWS.find(([row]) => row === id)![1]);

  useEffect(() => {
    if (!recording) return;
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const result = recordKey(event, mac);
      if (result.kind === "cancel") return setRecording(null);
      if (result.kind === "refused") return setRefused(true);
      if (result.kind === "held") return setHeld(result.text);
      setPending((now) => ({ ...now, [recording]: result.shortcut }));
      setRecording(null);
    };
    const onClick = () => setRecording(null);
    window.addEventListener("keydown", onKey, true);
    const timer = setTimeout(() => window.addEventListener("click", onClick, true));
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("click", onClick, true);
      clearTimeout(timer);
    };
  }, [recording]);

  return (
    <div data-own-keys={recording ? "all" : undefined}>
      <TabHead title={t("settings.keybinds")} description={t("settings.keybindsDescription")} />
      <div className="keybind-list">
        {KEYBIND_ROWS.map(([id, key]) => {
          const other = clash[id];
          return (
            <button
              key={id}
              className={`keybind-row${recording === id ? " recording" : ""}${other ? " conflict" : ""}`}
              title={other ? `${t("settings.shortcutConflict")}: ${label(other)}` : undefined}
              data-shortcut={id}
              onClick={() => {
                setHeld("");
                setRefused(false);
                setRecording(id);
              }}
            >
              <span>{t(key)}</span>
              {recording === id ? (
                <span className="recording-text">{held || t("settings.shortcutPressKey")}</span>
              ) : (
                <Keys text={pending[id]} />
              )}
            </button>
          );
        })}
      </div>
      {refused && recording && <div className="error-text">{t("settings.shortcutInvalid")}</div>}
      <div className="dialog-actions spread">
        <button
          className="btn"
          onClick={async () => {
            const ok = await confirm({
              title: t("settings.shortcutReset"),
              description: t("settings.shortcutResetDescription"),
              confirmLabel: t("common.confirm"),
            });
            if (!ok) return;
            const defaults = defaultShortcuts(mac);
            usePreferences.getState().setPreferences({ shortcuts: defaults });
            setPending(defaults);
          }}
        >
          {t("settings.shortcutReset")}
        </button>
        <button
          className="btn primary"
          disabled={sameShortcuts(pending, stored)}
          onClick={() => {
            usePreferences.getState().setPreferences({ shortcuts: pending });
            setSaved(true);
            setTimeout(() => setSaved(false), SAVED_MS);
          }}
        >
          {saved ? t("common.saved") : t("common.save")}
        </button>
      </div>
    </div>
  );
}
