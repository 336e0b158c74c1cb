// The screen shown while no project is open: recent projects, a new one, an archive.
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { useQuery } from "@tanstack/react-query";
import { Archive, FolderOpen, MoreHorizontal, Plus, Trash2, X } from "lucide-react";
import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { messageOf } from "../api/fetchApi";
import { queryClient, PROJECTS_KEY } from "../api/queryClient";
import type { ProjectSummary } from "../api/types";
import { invalidateScene } from "../scene/sceneQuery";
import { pickArchive, shell } from "../shell/bridge";
import { useFileDrops } from "../shell/useFileDrops";
import { showNotice } from "../state/editorUi";
import { useSelection } from "../state/selection";
import { droppedLeftOutNotice } from "./projectFiles";
import { sortProjects } from "./sortProjects";
import { timeAgo, timeAgoText } from "./timeAgo";
import { ModalDialog } from "../ui/ModalDialog";

type Busy = "open" | "delete" | "new" | "import" | null;


async function chooseArchive(): Promise<Blob | null> {
  const bridge = shell();
  if (!bridge) return pickArchive();
  const chosen = await bridge.openDialog({
    multiple: false,
    directory: false,
    filters: [{ name: "Velumi archive", extensions: ["vlm"] }],
  });
  if (!chosen || chosen.length === 0) return null;
  return archiveAt(chosen[0]);
}

// A chosen or dropped archive, read through the shell.
async function archiveAt(path: string): Promise<Blob> {
  const bytes = await shell()!.readFile(path);
  const name = path.split(/[\\/]/).pop() ?? "project.vlm";
  return new File([bytes as BlobPart], name, { type: "application/zip" });
}

export const projectsQuery = { queryKey: PROJECTS_KEY, queryFn: api.listProjects } as const;

export function WelcomeScreen() {
  const { t, i18n } = useTranslation();
  const projects = useQuery(projectsQuery);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const [newOpen, setNewOpen] = useState(false);
  const [name, setName] = useState("");
  const [deleting, setDeleting] = useState<ProjectSummary | null>(null);
  const [opening, setOpening] = useState<string | null>(null);

  async function act(kind: Exclude<Busy, null>, work: () => Promise<void>, failure: string) {
    setError(null);
    setBusy(kind);
    try {
      await work();
    } catch (caught) {
      setError(t(failure, { message: messageOf(caught) }));
    } finally {
      setBusy(null);
    }
  }

  const open = (project: ProjectSummary) => {
    setOpening(project.id);
    return act(
      "open",
      async () => {
        await api.putCurrentProject(project.id);
        useSelection.getState().reset();
        await invalidateScene();
      },
      "welcome.openFailed",
    ).finally(() => setOpening(null));
  };

  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed || busy) return;
    await act(
      "new",
      async () => {
        try {
          await api.createProject(trimmed);
          useSelection.getState().reset();
          await invalidateScene();
        } finally {
          setNewOpen(false);
          setName("");
        }
      },
      "welcome.newFailed",
    );
  };

  const remove = (project: ProjectSummary) =>
    act(
      "delete",
      async () => {
        await api.deleteProject(project.id);
        await queryClient.invalidateQueries({ queryKey: PROJECTS_KEY });
        setDeleting(null);
      },
      "welcome.deleteFailed",
    );

  const importArchive = (choose: () => Promise<Blob | null> = chooseArchive) =>
    act(
      "import",
      async () => {
        const archive = await choose();
        if (!archive) return;
        await api.importProject(archive);
        useSelection.getState().reset();
        await invalidateScene();
        await queryClient.invalidateQueries({ queryKey: PROJECTS_KEY });
      },
      "welcome.importFailed",
    );

  // An archive dropped onto the window imports like a chosen one.
  const dropped = busy !== null ? null : importArchive;
  useFileDrops(
    useCallback(
      (paths: string[], leftOut: number) => {
        const archive = paths.find((path) => /\.vlm$/i.test(path));
        if (archive && dropped) return void dropped(() => archiveAt(archive));
        // The archive may have been among the files the shell left out.
        const notice = droppedLeftOutNotice(leftOut, (key, options) => t(key, options));
        if (notice) showNotice(notice.title, notice.message);
      },
      [dropped, t],
    ),
  );

  const list = sortProjects(projects.data?.projects ?? []);
  const now = Date.now();
  const disabled = busy !== null;

  return (
    <div className="welcome">
      <div className="welcome-inner">
        <div className="welcome-head">
          <img src="/icon.png" alt="" width={56} height={56} />
          <div>
            <h1>{t("welcome.title")}</h1>
            <p>{t("welcome.subtitle")}</p>
          </div>
        </div>

        {error && (
          <div className="banner" role="alert">
            <span>{error}</span>
            <button className="icon-btn" aria-label="dismiss" onClick={() => setError(null)}>
              <X size={15} />
            </button>
          </div>
        )}

        <div className="action-row">
          <button className="action-card" disabled={disabled} onClick={() => setNewOpen(true)}>
            <span className="action-icon">{busy === "new" ? <span className="spinner" /> : <Plus size={20} />}</span>
            <span>
              <div className="action-title">{t("welcome.new")}</div>
              <div className="action-text">{t("welcome.newDescription")}</div>
            </span>
          </button>
          <button className="action-card secondary" disabled={disabled} onClick={() => void importArchive()}>
            <span className="action-icon">
              {busy === "import" ? <span className="spinner" /> : <Archive size={20} />}
            </span>
            <span>
              <div className="action-title">{t("welcome.importVlm")}</div>
              <div className="action-text">{t("welcome.importVlmDescription")}</div>
            </span>
          </button>
        </div>

        <div className="section-head">
          {t("welcome.projects")}
          {list.length > 0 && <span className="count-badge">{list.length}</span>}
        </div>
        {projects.isError ? (
          <div className="banner" role="alert">
            <span>{messageOf(projects.error)}</span>
            <button className="btn small" onClick={() => void projects.refetch()}>
              {t("errors.retry")}
            </button>
          </div>
        ) : list.length === 0 ? (
          <div className="empty-hint">
            <FolderOpen size={22} />
            {t("welcome.emptyHint")}
          </div>
        ) : (
          <div className="project-list" role="list">
            {list.map((project) => (
              <div
                key={project.id}
                role="listitem"
                className="project-row"
                aria-disabled={disabled}
                tabIndex={0}
                onClick={() => !disabled && void open(project)}
                onKeyDown={(event) => {
                  if (!disabled && (event.key === "Enter" || event.key === " ")) void open(project);
                }}
              >
                <span className="project-thumb">
                  {busy === "open" && opening === project.id ? <span className="spinner" /> : [...project.name.trim()][0]?.toUpperCase() ?? "?"}
                </span>
                <div className="project-main">
                  <div className="project-name">{project.name}</div>
                  <div className="project-id">{project.id}</div>
                </div>
                {(project.updatedAtMs ?? 0) > 0 && (
                  <span className="project-time">
                    {timeAgoText(t, timeAgo(project.updatedAtMs!, now), i18n.resolvedLanguage)}
                  </span>
                )}
                <DropdownMenu.Root>
                  <DropdownMenu.Trigger asChild>
                    <button
                      className="icon-btn"
                      aria-label={t("welcome.projectOptions")}
                      disabled={disabled}
                      onClick={(event) => event.stopPropagation()}
                    >
                      <MoreHorizontal size={16} />
                    </button>
                  </DropdownMenu.Trigger>
                  <DropdownMenu.Portal>
                    <DropdownMenu.Content className="menu-content" align="end" onClick={(e) => e.stopPropagation()}>
                      <DropdownMenu.Item className="menu-item" onSelect={() => setDeleting(project)}>
                        <span className="menu-icon">
                          <Trash2 size={13} />
                        </span>
                        {t("welcome.delete")}
                      </DropdownMenu.Item>
                    </DropdownMenu.Content>
                  </DropdownMenu.Portal>
                </DropdownMenu.Root>
              </div>
            ))}
          </div>
        )}
      </div>

      <ModalDialog
        open={newOpen}
        onOpenChange={(value) => !busy && setNewOpen(value)}
        title={t("welcome.newDialogTitle")}
        description={t("welcome.newDialogDescription")}
      >
        <input
          className="input"
          autoFocus
          placeholder={t("welcome.newDialogPlaceholder")}
          value={name}
          onChange={(event) => setName(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") void create();
          }}
        />
        <div className="dialog-actions">
          <button className="btn" disabled={disabled} onClick={() => setNewOpen(false)}>
            {t("common.cancel")}
          </button>
          <button className="btn primary" disabled={!name.trim() || disabled} onClick={() => void create()}>
            {busy === "new" && <span className="spinner" />}
            {t("welcome.newDialogSubmit")}
          </button>
        </div>
      </ModalDialog>

      <ModalDialog
        open={!!deleting}
        onOpenChange={(value) => !value && !busy && setDeleting(null)}
        title={t("welcome.deleteConfirmTitle")}
        description={t("welcome.deleteConfirmDescription", { name: deleting?.name ?? "" })}
      >
        <div className="dialog-actions">
          <button className="btn" disabled={disabled} onClick={() => setDeleting(null)}>
            {t("common.cancel")}
          </button>
          <button className="btn danger" disabled={disabled} onClick={() => deleting && void remove(deleting)}>
            {busy === "delete" && <span className="spinner" />}
            {busy === "delete" ? t("welcome.deleting") : t("welcome.delete")}
          </button>
        </div>
      </ModalDialog>
    </div>
  );
}
