// Settings: appearance, engines, API keys, image-generation sign-in,
// keyboard shortcuts, runtime and about.
import * as Dialog from "@radix-ui/react-dialog";
import * as Tabs from "@radix-ui/react-tabs";
import { useQuery } from "@tanstack/react-query";
import { Check, Cpu, Info, Keyboard, KeyRound, Monitor, Moon, Palette, Server, Sparkles, Sun, X } from "lucide-react";
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { ENGINES_KEY, LLM_CATALOG_KEY, META_KEY } from "../api/queryClient";
import { LANGUAGES } from "../locales/tables";
import { GITHUB_URL } from "../menu/MenuBar";
import { inDesktopShell, openLink } from "../shell/bridge";
import { useEditorUi } from "../state/editorUi";
import { ErrorCard } from "../ui/ErrorToast";
import { useSettingsDialog, type SettingsTab } from "../ui/dialogs";
import { SelectMenu } from "../ui/SelectMenu";
import { useTheme, type Theme } from "../ui/theme";
import { checkForUpdates, installUpdate, useUpdater } from "../updater/updater";
import { CodexTab } from "./CodexTab";
import { readConfigCopy } from "./configStore";
import { EnginesTab, type EngineCatalog } from "./EnginesTab";
import { KeybindsTab } from "./KeybindsTab";
import { ProvidersTab } from "./ProvidersTab";
import { RuntimeTab } from "./RuntimeTab";
import { useFocusReturn } from "../ui/focusReturn";

export const AUTHOR = { name: "The Velumi developers", url: "https://github.com/velumi" };
function Appearance() {
  const { t, i18n } = useTranslation();
  const theme = useTheme((s) => s.theme);
  const setTheme = useTheme((s) => s.setTheme);
  const themes: Array<{ id: Theme; label: string; icon: React.ReactNode }> = [
    { id: "light", label: t("settings.themeLight"), icon: <Sun size={14} /> },
    { id: "dark", label: t("settings.themeDark"), icon: <Moon size={14} /> },
    { id: "system", label: t("settings.themeSystem"), icon: <Monitor size={14} /> },
  ];
  const language = i18n.resolvedLanguage ?? "en-US";
  return (
    <>
      <h3>{t("settings.appearance")}</h3>
      <p className="description">{t("settings.appearanceDescription")}</p>
      <div className="setting-row">
        <div>
          <div className="label">{t("settings.theme")}</div>
          <div className="hint">{t("settings.themeDescription")}</div>
        </div>
        <div className="segmented" role="group" aria-label={t("settings.theme")}>
          {themes.map((item) => (
            <button key={item.id} aria-pressed={theme === item.id} onClick={() => setTheme(item.id)}>
              {item.icon}
              {item.label}
            </button>
          ))}
        </div>
      </div>
      <div className="setting-row">
        <div>
          <div className="label">{t("settings.language")}</div>
          <div className="hint">{t("settings.languageDescription")}</div>
        </div>
        <SelectMenu
          value={language}
          label={t("settings.language")}
          options={LANGUAGES.map((tag) => ({ value: tag, label: t(`menu.languages.${tag}`) }))}
          onValueChange={(value) => void i18n.changeLanguage(value)}
        />
      </div>
    </>
  );
}

function About() {
  const { t } = useTranslation();
  const meta = useQuery({ queryKey: META_KEY, queryFn: api.getMeta });
  const { status, update, installing } = useUpdater();
  return (
    <>
      <div className="about-card">
        <img src="/icon-large.png" alt="" />
        <div>
          <h3>Velumi</h3>
          <div className="hint">{t("settings.aboutTagline")}</div>
        </div>
      </div>
      <div className="setting-row">
        <span className="label">{t("settings.aboutVersion")}</span>
        <span className="about-version">
          {meta.data?.version ?? "..."}
          {status === "loading" && <span className="spinner" />}
          {status === "latest" && (
            <span className="about-latest">
              <Check size={13} />
              {t("settings.aboutLatest")}
            </span>
          )}
          {status === "outdated" && update && (
            <button className="link-btn" disabled={installing} onClick={() => void installUpdate()}>
              {t("settings.aboutUpdate", { version: update.version })}
            </button>
          )}
        </span>
      </div>
      <div className="setting-row">
        <span className="label">{t("settings.aboutAuthor")}</span>
        <button className="link-btn" onClick={() => openLink(AUTHOR.url)}>
          {AUTHOR.name}
        </button>
      </div>
      <div className="setting-row">
        <span className="label">{t("settings.aboutRepository")}</span>
        <button className="link-btn" onClick={() => openLink(GITHUB_URL)}>
          {t("menu.github")}
        </button>
      </div>
    </>
  );
}

const TABS: Array<[SettingsTab, string, React.ReactNode]> = [
  ["appearance", "settings.appearance", <Palette size={15} />],
  ["engines", "settings.engines", <Cpu size={15} />],
  ["providers", "settings.apiKeys", <KeyRound size={15} />],
  ["ai", "settings.ai", <Sparkles size={15} />],
  ["keybinds", "settings.keybinds", <Keyboard size={15} />],
  ["runtime", "settings.runtime", <Server size={15} />],
  ["about", "settings.about", <Info size={15} />],
];

// What the dialog reads when it opens: the configuration into the local
// copy, the model and engine catalogs and the version; the desktop shell
// also checks for updates.
function useOpeningReads(open: boolean) {
  const engines = useQuery({
    queryKey: ENGINES_KEY,
    queryFn: () => api.getEngineCatalog() as Promise<EngineCatalog>,
    enabled: open,
    retry: false,
  });
  useQuery({ queryKey: LLM_CATALOG_KEY, queryFn: api.getCatalog, enabled: open, retry: false });
  useQuery({ queryKey: META_KEY, queryFn: api.getMeta, enabled: open });
  useEffect(() => {
    if (!open) return;
    void readConfigCopy();
    if (inDesktopShell()) void checkForUpdates(false);
  }, [open]);
  return engines.data;
}

// An error met while the dialog is open shows inside it, above its dim
// layer, where the user is looking (the workspace's own place for errors
// lies under that layer).
function SettingsError() {
  const error = useEditorUi((s) => s.error);
  return error ? <ErrorCard key={error.id} error={error} className="settings-error" /> : null;
}

export function SettingsDialog() {
  const { t } = useTranslation();
  const { open, tab } = useSettingsDialog();
  const engines = useOpeningReads(open);
  const focusReturn = useFocusReturn();
  return (
    <Dialog.Root open={open} onOpenChange={(value) => useSettingsDialog.setState({ open: value })}>
      <Dialog.Portal>
        <Dialog.Overlay className="overlay" />
        <Dialog.Content className="dialog wide" aria-describedby={undefined} {...focusReturn}>
          <Tabs.Root
            value={tab}
            onValueChange={(value) => useSettingsDialog.setState({ tab: value as SettingsTab })}
            orientation="vertical"
            style={{ display: "flex", flex: 1, minWidth: 0 }}
          >
            <Tabs.List className="settings-nav">
              <Dialog.Title asChild>
                <h2>{t("settings.title")}</h2>
              </Dialog.Title>
              {TABS.map(([id, label, icon]) => (
                <Tabs.Trigger key={id} className="settings-tab" value={id}>
                  {icon}
                  {t(label)}
                </Tabs.Trigger>
              ))}
            </Tabs.List>
            <div className="settings-body">
              <SettingsError />
              <Dialog.Close asChild>
                <button className="icon-btn settings-close" aria-label={t("updater.close")}>
                  <X size={16} />
                </button>
              </Dialog.Close>
              <Tabs.Content value="appearance">
                <Appearance />
              </Tabs.Content>
              <Tabs.Content value="engines">
                <EnginesTab catalog={engines} />
              </Tabs.Content>
              <Tabs.Content value="providers">
                <ProvidersTab />
              </Tabs.Content>
              <Tabs.Content value="ai">
                <CodexTab />
              </Tabs.Content>
              <Tabs.Content value="keybinds">
                <KeybindsTab />
              </Tabs.Content>
              <Tabs.Content value="runtime">
                <RuntimeTab />
              </Tabs.Content>
              <Tabs.Content value="about">
                <About />
              </Tabs.Content>
            </div>
          </Tabs.Root>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
