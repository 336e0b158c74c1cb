// The title row: icon, the five menus, window buttons in the desktop shell.
import * as Menubar from "@radix-ui/react-menubar";
import { Check, Copy, Minus, Square, X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { openSettings } from "../ui/dialogs";
import { redoOp, undoOp } from "../scene/actions";
import { textNodes, useScene } from "../scene/sceneQuery";
import { usePreferences, isMac } from "../state/preferences";
import { useSelection } from "../state/selection";
import { fitWindow, originalSize } from "../workspace/zoom";
import { closeProject, exportProject, importPageFiles, importPageFolder } from "../welcome/projectCommands";
import { isMacShell, openLink, shell } from "../shell/bridge";
import { hasCustomStage, type RecipeId } from "./recipes";
import { runRecipe } from "./runRecipe";
import { shortcutText } from "./shortcutText";

export const DISCORD_URL = "https://discord.gg/velumi";
export const GITHUB_URL = "https://github.com/velumi/velumi";

function Item({
  children,
  onSelect,
  disabled,
  shortcut,
}: {
  children: ReactNode;
  onSelect: () => void;
  disabled?: boolean;
  shortcut?: string;
}) {
  return (
    <Menubar.Item className="menu-item" disabled={disabled} onSelect={onSelect}>
      {children}
      {shortcut && <span className="menu-shortcut">{shortcut}</span>}
    </Menubar.Item>
  );
}

function Menu({ label, children }: { label: string; children: ReactNode }) {
  return (
    <Menubar.Menu>
      <Menubar.Trigger className="menubar-trigger">{label}</Menubar.Trigger>
      <Menubar.Portal>
        <Menubar.Content className="menu-content" align="start" sideOffset={4}>
          {children}
        </Menubar.Content>
      </Menubar.Portal>
    </Menubar.Menu>
  );
}

const Separator = () => <Menubar.Separator className="menu-separator" />;


function WindowButtons() {
  const { t } = useTranslation();
  const bridge = shell();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    if (!bridge) return;
    const read = () => void bridge.window.isMaximized().then(setMaximized);
    read();
    window.addEventListener("resize", read);
    return () => window.removeEventListener("resize", read);
  }, [bridge]);
  if (!bridge) return null;
  return (
    <div className="window-buttons">
      <button className="icon-btn" aria-label={t("menu.minimize")} onClick={() => void bridge.window.minimize()}>
        <Minus size={14} />
      </button>
      <button className="icon-btn" aria-label={maximized ? t("menu.restore") : t("menu.maximize")} onClick={() => void bridge.window.toggleMaximize()}>
        {maximized ? <Copy size={12} /> : <Square size={12} />}
      </button>
      <button className="icon-btn" aria-label={t("menu.close")} onClick={() => void bridge.window.close()}>
        <X size={15} />
      </button>
    </div>
  );
}

export function MenuBar() {
  const { t } = useTranslation();
  const scene = useScene().data?.scene ?? null;
  const pageId = useSelection((s) => s.pageId);
  const shortcuts = usePreferences((s) => s.shortcuts);
  const custom = usePreferences((s) => s.customPipeline);
  const toggleStage = usePreferences((s) => s.toggleCustomStage);
  const mac = isMac();
  const projectOpen = scene !== null;
  const pageCurrent = projectOpen && !!pageId && !!scene?.pages[pageId];
  const customOn = hasCustomStage(custom);
  const run = (id: RecipeId) => () => void runRecipe(id);
  const selectAll = () => {
    if (!pageId || !scene) return;
    useSelection.getState().selectMany(textNodes(scene.pages[pageId]).map(({ node }) => node.id));
  };
  const check = (stage: keyof typeof custom, label: string) => (
    <Menubar.CheckboxItem
      className="menu-item"
      checked={custom[stage]}
      onSelect={(event) => {
        event.preventDefault();
        toggleStage(stage);
      }}
    >
      <Menubar.ItemIndicator className="menu-check">
        <Check size={13} />
      </Menubar.ItemIndicator>
      {label}
    </Menubar.CheckboxItem>
  );

  return (
    <div className="titlebar">
      {isMacShell() && <WindowButtons />}
      <img className="app-icon" src="/icon.png" alt="" />
      <Menubar.Root className="menubar">
        <Menu label={t("menu.file")}>
          <Item disabled={!projectOpen} onSelect={() => void importPageFiles()}>
            {t("menu.openFiles")}
          </Item>
          <Item disabled={!projectOpen} onSelect={() => void importPageFolder()}>
            {t("menu.openFolder")}
          </Item>
          <Separator />
          <Item disabled={!projectOpen} onSelect={() => void exportProject("saveAs")}>
            {t("menu.saveAs")}
          </Item>
          <Separator />
          <Item disabled={!pageCurrent} onSelect={() => void exportProject("export")}>
            {t("menu.export")}
          </Item>
          <Item disabled={!pageCurrent} onSelect={() => void exportProject("exportPsd")}>
            {t("menu.exportPsd")}
          </Item>
          <Item disabled={!projectOpen} onSelect={() => void exportProject("exportAllInpainted")}>
            {t("menu.exportAllInpainted")}
          </Item>
          <Item disabled={!projectOpen} onSelect={() => void exportProject("exportAllRendered")}>
            {t("menu.exportAllRendered")}
          </Item>
          <Separator />
          <Item disabled={!projectOpen} onSelect={() => void closeProject()}>
            {t("menu.closeProject")}
          </Item>
          <Separator />
          <Item onSelect={() => openSettings("appearance")}>{t("menu.settings")}</Item>
        </Menu>
        <Menu label={t("menu.edit")}>
          <Item disabled={!projectOpen} onSelect={() => void undoOp()} shortcut={shortcutText(shortcuts.undo, mac)}>
            {t("menu.undo")}
          </Item>
          <Item disabled={!projectOpen} onSelect={() => void redoOp()} shortcut={shortcutText(shortcuts.redo, mac)}>
            {t("menu.redo")}
          </Item>
          <Separator />
          <Item disabled={!pageCurrent} onSelect={selectAll} shortcut={mac ? "⌘A" : "Ctrl+A"}>
            {t("menu.selectAll")}
          </Item>
        </Menu>
        <Menu label={t("menu.view")}>
          <Item onSelect={fitWindow}>{t("menu.fitWindow")}</Item>
          <Item onSelect={originalSize}>{t("menu.originalSize")}</Item>
        </Menu>
        <Menu label={t("menu.process")}>
          <Item disabled={!pageCurrent} onSelect={run("processCurrent")}>
            {t("menu.processCurrent")}
          </Item>
          <Item disabled={!pageCurrent} onSelect={run("redoInpaintRender")}>
            {t("menu.redoInpaintRender")}
          </Item>
          <Item disabled={!projectOpen} onSelect={run("processAll")}>
            {t("menu.processAll")}
          </Item>
          <Separator />
          <Item disabled={!pageCurrent || !customOn} onSelect={run("customCurrent")}>
            {t("menu.runCustomCurrent")}
          </Item>
          <Item disabled={!projectOpen || !customOn} onSelect={run("customAll")}>
            {t("menu.runCustomAll")}
          </Item>
          <Menubar.Sub>
            <Menubar.SubTrigger className="menu-item">
              {t("menu.customPipeline")}
              <span className="menu-shortcut">›</span>
            </Menubar.SubTrigger>
            <Menubar.Portal>
              <Menubar.SubContent className="menu-content" sideOffset={6} alignOffset={-5}>
                {check("detect", t("processing.detect"))}
                {check("ocr", t("processing.ocr"))}
                {check("translator", t("llm.generate"))}
                {check("inpainter", t("mask.inpaint"))}
                {check("renderer", t("processing.render"))}
              </Menubar.SubContent>
            </Menubar.Portal>
          </Menubar.Sub>
        </Menu>
        <Menu label={t("menu.help")}>
          <Item onSelect={() => openLink(DISCORD_URL)}>{t("menu.discord")}</Item>
          <Item onSelect={() => openLink(GITHUB_URL)}>{t("menu.github")}</Item>
          <Separator />
          <Item onSelect={() => openSettings("about")}>{t("settings.about")}</Item>
        </Menu>
      </Menubar.Root>
      {scene && <span className="titlebar-project">{scene.project.name}</span>}
      <span className="titlebar-spacer" />
      {!isMacShell() && <WindowButtons />}
    </div>
  );
}
