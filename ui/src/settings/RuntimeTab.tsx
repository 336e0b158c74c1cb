// Runtime: the data path and HTTP settings, applied with a restart.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { shell } from "../shell/bridge";
import { confirm } from "../ui/confirm";
import { applyRuntime, RUNTIME_ERRORS, runtimeFieldsOf, type RuntimeFields } from "./configPatch";
import { patchConfig, useConfigCopy } from "./configStore";
import { TabHead } from "./EnginesTab";

const FIELDS: Array<[keyof RuntimeFields, string]> = [
  ["connectTimeout", "settings.httpConnectTimeout"],
  ["readTimeout", "settings.httpReadTimeout"],
  ["maxRetries", "settings.httpMaxRetries"],
];

export function RuntimeTab() {
  const { t } = useTranslation();
  const copy = useConfigCopy((s) => s.copy);
  const initial = runtimeFieldsOf(copy);
  const [fields, setFields] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  useEffect(() => setFields(runtimeFieldsOf(copy)), [copy]);
  const unchanged = (Object.keys(fields) as Array<keyof RuntimeFields>).every((k) => fields[k] === initial[k]);
  const edit = (key: keyof RuntimeFields, value: string) => {
    setError(null);
    setFields({ ...fields, [key]: value });
  };

  const apply = async () => {
    if (!copy) return;
    const ok = await confirm({
      title: t("settings.restartApply"),
      description: t("settings.restartRequiredDescription"),
      confirmLabel: t("settings.restartApply"),
    });
    if (!ok) return;
    const result = applyRuntime(copy, fields);
    if ("error" in result) return setError(result.error);
    setRunning(true);
    try {
      if (!(await patchConfig(result.copy, { quiet: true }))) return setError(RUNTIME_ERRORS.failed);
      const bridge = shell();
      if (!bridge) return setError(RUNTIME_ERRORS.restart);
      await bridge.relaunch().catch(() => setError(RUNTIME_ERRORS.restart));
    } finally {
      setRunning(false);
    }
  };

  return (
    <>
      <TabHead title={t("settings.runtime")} description={t("settings.runtimeDescription")} />
      <div className="setting-stack">
        <label className="block-field">
          <span className="label">{t("settings.dataPath")}</span>
          <span className="hint">{t("settings.dataPathDescription")}</span>
          <input className="input" value={fields.path} aria-label={t("settings.dataPath")} onChange={(event) => edit("path", event.target.value)} />
        </label>
        {FIELDS.map(([key, label]) => (
          <label className="block-field" key={key}>
            <span className="label">{t(label)}</span>
            <span className="hint">{t(`${label}Description`)}</span>
            <input className="input narrow" inputMode="numeric" value={fields[key]} aria-label={t(label)} onChange={(event) => edit(key, event.target.value)} />
          </label>
        ))}
      </div>
      {error && <div className={error === RUNTIME_ERRORS.restart ? "note" : "error-text"}>{error}</div>}
      <div className="dialog-actions">
        <button className="btn primary" disabled={!fields.path.trim() || unchanged || running || !copy} onClick={() => void apply()}>
          {running ? t("settings.restartApplying") : t("settings.restartApply")}
        </button>
      </div>
    </>
  );
}
