// The "LLM" pill of the toolbar and its popover: model, load, language, prompt.
import { errorText, loadFailureText } from "../api/errorText";
import * as Popover from "@radix-ui/react-popover";
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { messageOf } from "../api/fetchApi";
import { LLM_CATALOG_KEY, LLM_CURRENT_KEY, queryClient } from "../api/queryClient";
import { showError, useEditorUi } from "../state/editorUi";
import { usePreferences } from "../state/preferences";
import { SelectMenu } from "../ui/SelectMenu";
import { modelEntries, reconcileChoice, sameTarget } from "./llmChoice";

export function useCurrentLlm() {
  return useQuery({ queryKey: LLM_CURRENT_KEY, queryFn: api.getCurrentLlm, retry: false });
}

export function LlmControl() {
  const { t, i18n } = useTranslation();
  const [open, setOpen] = useState(false);
  const catalog = useQuery({ queryKey: LLM_CATALOG_KEY, queryFn: api.getCatalog, retry: false });
  const current = useCurrentLlm();
  const target = useEditorUi((s) => s.selectedTarget);
  const language = useEditorUi((s) => s.selectedLanguage);
  const prompt = usePreferences((s) => s.customSystemPrompt);
  const setPrompt = usePreferences((s) => s.setCustomSystemPrompt);
  const entries = modelEntries(catalog.data);

  useEffect(() => {
    const next = reconcileChoice(entries, target, language);
    if (!sameTarget(next.target, target) || next.language !== language) {
      useEditorUi.getState().set({ selectedTarget: next.target, selectedLanguage: next.language });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [catalog.data, target]);

  const status = current.data?.status ?? "empty";
  const loaded = status === "ready" && sameTarget(current.data?.target, target);
  const entry = entries.find((e) => sameTarget(e.target, target));
  const dot = status === "ready" ? "ready" : status === "loading" ? "loading" : status === "failed" ? "failed" : "";
  // The server keeps why the last load failed; it shows until another load.
  const failure = status === "failed" ? current.data?.error || t("errors.unexpected") : null;

  const toggle = async () => {
    try {
      if (loaded) await api.deleteCurrentLlm();
      else if (target) await api.putCurrentLlm(target);
    } catch (error) {
      showError(errorText(messageOf(error)));
    } finally {
      void queryClient.invalidateQueries({ queryKey: LLM_CURRENT_KEY });
    }
  };

  const languageName = (tag: string) => (i18n.exists(`llm.languages.${tag}`) ? t(`llm.languages.${tag}`) : tag);

  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger asChild>
        <button className="llm-pill" aria-label="LLM" title={failure ? loadFailureText(failure) : undefined}>
          <span className={`llm-dot ${dot}`} />
          LLM
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover" align="end" sideOffset={6}>
          <div className="field-label">{t("llm.model")}</div>
          {catalog.isError && <div className="hint" style={{ color: "var(--danger)" }}>{messageOf(catalog.error)}</div>}
          {catalog.isSuccess && entries.length === 0 && <div className="hint">{t("llm.noModels")}</div>}
          <div className="row">
            <SelectMenu
              value={entry?.key ?? ""}
              label={t("llm.model")}
              placeholder={t("llm.selectPlaceholder")}
              options={entries.map((e) => ({
                value: e.key,
                label: e.label,
                badge: <span className="provider-badge">{e.badge}</span>,
              }))}
              onValueChange={(key) => {
                const chosen = entries.find((e) => e.key === key);
                if (!chosen) return;
                const next = reconcileChoice(entries, chosen.target, language);
                useEditorUi.getState().set({ selectedTarget: next.target, selectedLanguage: next.language });
              }}
            />
            <button
              className={loaded ? "btn small" : "btn small primary"}
              style={{ height: 32 }}
              disabled={!target || status === "loading"}
              onClick={() => void toggle()}
            >
              {status === "loading" && <span className="spinner" />}
              {loaded ? t("llm.unload") : t("llm.load")}
            </button>
          </div>
          {failure && (
            <div className="field-error" role="status">
              {loadFailureText(failure)}
            </div>
          )}
          <div className="field-label" style={{ marginTop: 4 }}>
            {t("llm.translationSettings")}
          </div>
          {entry && entry.languages.length > 0 && (
            <SelectMenu
              value={language ?? ""}
              label={t("llm.languagePlaceholder")}
              placeholder={t("llm.languagePlaceholder")}
              options={entry.languages.map((tag) => ({ value: tag, label: languageName(tag) }))}
              onValueChange={(value) => useEditorUi.getState().set({ selectedLanguage: value })}
            />
          )}
          <textarea
            className="textarea"
            rows={5}
            placeholder={t("llm.systemPromptPlaceholder")}
            value={prompt ?? ""}
            onChange={(event) => setPrompt(event.target.value)}
          />
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

