// Engines: one list per pipeline stage, fed by the engine catalog; a choice
// patches the configuration at once.
import { useTranslation } from "react-i18next";
import { SelectMenu } from "../ui/SelectMenu";
import { PIPELINE_STAGES, withStage } from "./configPatch";
import { patchConfig, useConfigCopy } from "./configStore";

export type EngineCatalog = Record<string, Array<{ id: string; name?: string }> | undefined>;

export function EnginesTab({ catalog }: { catalog: EngineCatalog | undefined }) {
  const { t } = useTranslation();
  const copy = useConfigCopy((s) => s.copy);
  if (!copy || !catalog) return <TabHead title={t("settings.engines")} description={t("settings.enginesDescription")} />;
  return (
    <>
      <TabHead title={t("settings.engines")} description={t("settings.enginesDescription")} />
      {PIPELINE_STAGES.map(([snake, , catalogKey, label]) => {
        const engines = catalog[catalogKey] ?? [];
        const value = copy.pipeline?.[snake] || engines[0]?.id || "";
        return (
          <div className="setting-row" key={snake}>
            <div className="label">{t(label)}</div>
            <SelectMenu
              value={value}
              label={t(label)}
              options={engines.map((engine) => ({ value: engine.id, label: engine.name ?? engine.id }))}
              onValueChange={(engine) => void patchConfig(withStage(copy, snake, engine))}
            />
          </div>
        );
      })}
    </>
  );
}

export function TabHead({ title, description }: { title: string; description?: string }) {
  return (
    <>
      <h3>{title}</h3>
      {description && <p className="description">{description}</p>}
    </>
  );
}
