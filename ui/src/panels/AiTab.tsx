// The AI tab: generate a new picture of the page with the signed-in image service.
import { ImagePlay } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { messageOf } from "../api/fetchApi";
import type { ScenePage } from "../api/types";
import { useCodexStatus } from "../api/codex";
import { showError, useEditorUi } from "../state/editorUi";
import { runningJob, useJobs } from "../state/jobs";
import { DEFAULT_CODEX_IMAGE_MODEL, DEFAULT_CODEX_IMAGE_PROMPT, usePreferences } from "../state/preferences";

export function AiTab({ page }: { page: ScenePage | undefined }) {
  const { t } = useTranslation();
  const status = useCodexStatus();
  const model = usePreferences((s) => s.codexImageModel);
  const prompt = usePreferences((s) => s.codexImagePrompt);
  const job = useJobs((s) => runningJob(s.jobs));
  const [pending, setPending] = useState(false);
  const signedIn = !!status.data?.signedIn;
  const enabled = signedIn && !!page && prompt.trim() !== "" && !job && !pending;

  const generate = async () => {
    if (!page) return;
    useEditorUi.getState().set({ showRenderedImage: true });
    setPending(true);
    try {
      await api.startCodexImageGeneration({
        pageId: page.id,
        prompt: prompt.trim(),
        model: model.trim() || DEFAULT_CODEX_IMAGE_MODEL,
        quality: "high",
      });
    } catch (error) {
      showError(messageOf(error));
    } finally {
      setPending(false);
    }
  };

  return (
    <div className="ai-tab">
      <label className="block-field">
        <span className="field-label">{t("ai.model")}</span>
        <input
          className="input"
          value={model}
          placeholder={DEFAULT_CODEX_IMAGE_MODEL}
          onChange={(event) => usePreferences.getState().setPreferences({ codexImageModel: event.target.value })}
        />
      </label>
      <label className="block-field">
        <span className="field-label">{t("ai.prompt")}</span>
        <textarea
          className="textarea"
          rows={8}
          value={prompt}
          placeholder={DEFAULT_CODEX_IMAGE_PROMPT}
          onChange={(event) => usePreferences.getState().setPreferences({ codexImagePrompt: event.target.value })}
        />
      </label>
      {!page && <div className="hint">{t("ai.noPage")}</div>}
      <button className="btn primary" disabled={!enabled} onClick={() => void generate()}>
        {pending ? <span className="spinner" /> : <ImagePlay size={14} />}
        {t("ai.generate")}
      </button>
    </div>
  );
}
