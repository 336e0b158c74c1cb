// Settings: appearance (theme, language) and about.
import * as Dialog from "@radix-ui/react-dialog";
import * as Tabs from "@radix-ui/react-tabs";
import { useQuery } from "@tanstack/react-query";
import { Info, Monitor, Moon, Palette, Sun, X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { META_KEY } from "../api/queryClient";
import { LANGUAGES } from "../locales/tables";
import { GITHUB_URL } from "../menu/MenuBar";
import { openLink } from "../shell/bridge";
import { useSettingsDialog, type SettingsTab } from "../ui/dialogs";
import { SelectMenu } from "../ui/SelectMenu";
import { useTheme, type Theme } from "../ui/theme";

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
  return (
    <>
      <div className="about-card">
        <img src="/icon-large.png" alt="" />
        <div>
          <h3>Velumi</h3>
          <div className="hint" style={{ color: "var(--text-muted)" }}>
            {t("settings.aboutTagline")}
          </div>
        </div>
      </div>
      <div className="setting-row">
        <span className="label">{t("settings.aboutVersion")}</span>
        <span>{meta.data?.version ?? "—"}</span>
      </div>
      <div className="setting-row">
        <span className="label">{t("settings.aboutRepository")}</span>
        <button className="btn small" onClick={() => openLink(GITHUB_URL)}>
          {t("menu.github")}
        </button>
      </div>
    </>
  );
}

export function SettingsDialog() {
  const { t } = useTranslation();
  const { open, tab } = useSettingsDialog();
  return (
    <Dialog.Root open={open} onOpenChange={(value) => useSettingsDialog.setState({ open: value })}>
      <Dialog.Portal>
        <Dialog.Overlay className="overlay" />
        <Dialog.Content className="dialog wide" aria-describedby={undefined}>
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
              <Tabs.Trigger className="settings-tab" value="appearance">
                <Palette size={15} />
                {t("settings.appearance")}
              </Tabs.Trigger>
              <Tabs.Trigger className="settings-tab" value="about">
                <Info size={15} />
                {t("settings.about")}
              </Tabs.Trigger>
            </Tabs.List>
            <div className="settings-body">
              <Dialog.Close asChild>
                <button className="icon-btn" aria-label={t("updater.close")} style={{ position: "absolute", right: 12, top: 12 }}>
                  <X size={16} />
                </button>
              </Dialog.Close>
              <Tabs.Content value="appearance">
                <Appearance />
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
