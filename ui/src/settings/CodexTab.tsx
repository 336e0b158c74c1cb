// AI: the image-generation sign-in with a device code.
import * as Dialog from "@radix-ui/react-dialog";
import { Check, Copy, ExternalLink } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { CODEX_STATUS_KEY, useCodexStatus, type CodexDeviceLogin } from "../api/codex";
import { messageOf } from "../api/fetchApi";
import { queryClient } from "../api/queryClient";
import { openLink } from "../shell/bridge";
import { TabHead } from "./EnginesTab";
import { useFocusReturn } from "../ui/focusReturn";

export const COPIED_MS = 1_200;
export const CLOSE_AFTER_SIGN_IN_MS = 700;

function SignInWindow({ login, onClose }: { login: CodexDeviceLogin | null; onClose: () => void }) {
  const { t } = useTranslation();
  const status = useCodexStatus(true);
  const [copied, setCopied] = useState(false);
  const attempt = status.data?.login;
  const done = !!status.data?.signedIn || attempt?.status === "succeeded";
  useEffect(() => {
    if (!done) return;
    const timer = setTimeout(onClose, CLOSE_AFTER_SIGN_IN_MS);
    return () => clearTimeout(timer);
  }, [done]);
  const focusReturn = useFocusReturn();
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="overlay" />
        <Dialog.Content className="dialog" aria-describedby={undefined} {...focusReturn}>
          <Dialog.Title asChild>
            <h2>{t("ai.signInTitle")}</h2>
          </Dialog.Title>
          <div className="field-label">{t("ai.userCode")}</div>
          <div className="device-code">
            <span>{login?.userCode ?? "..."}</span>
            <button
              className="btn small"
              disabled={!login}
              onClick={() => {
                if (!login) return;
                void navigator.clipboard?.writeText(login.userCode);
                setCopied(true);
                setTimeout(() => setCopied(false), COPIED_MS);
              }}
            >
              <Copy size={13} />
              {copied ? t("common.copied") : t("common.copy")}
            </button>
          </div>
          <button className="btn" disabled={!login} onClick={() => login && openLink(login.verificationUrl)}>
            <ExternalLink size={13} />
            {t("ai.openBrowser")}
          </button>
          <div className="sign-in-status">
            {done ? (
              <>
                <Check size={14} className="ok" />
                {t("ai.signInComplete")}
              </>
            ) : attempt?.status === "failed" ? (
              <span className="error-text">{attempt.error || t("ai.signInFailed")}</span>
            ) : (
              <>
                <span className="spinner" />
                {t("ai.signInPending")}
              </>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function CodexTab() {
  const { t } = useTranslation();
  const [login, setLogin] = useState<CodexDeviceLogin | null>(null);
  const [windowOpen, setWindowOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const status = useCodexStatus(windowOpen);
  const attempt = status.data?.login;
  const pending = attempt?.status === "pending";
  useCodexStatus(pending);
  const signedIn = !!status.data?.signedIn;
  const line = signedIn
    ? status.data?.accountId || t("ai.signedIn")
    : attempt?.status === "failed"
      ? t("ai.signInFailed")
      : pending
        ? t("ai.signInPending")
        : t("ai.signedOut");

  const signIn = async () => {
    setError(null);
    setWindowOpen(true);
    try {
      const started = (await api.startCodexDeviceLogin()) as CodexDeviceLogin;
      setLogin(started);
      openLink(started.verificationUrl);
    } catch (failure) {
      setWindowOpen(false);
      setError(messageOf(failure));
    }
  };
  const signOut = async () => {
    setError(null);
    try {
      await api.deleteCodexSession();
    } catch (failure) {
      setError(messageOf(failure));
    }
    await queryClient.invalidateQueries({ queryKey: CODEX_STATUS_KEY });
  };
  const shownError = error ?? (attempt?.status === "failed" ? attempt.error : null);

  return (
    <>
      <TabHead title={t("settings.codex")} description={t("settings.codexDescription")} />
      <p className="note">{t("settings.codexTwoFactorDescription")}</p>
      <div className="codex-card">
        <div>
          <div className="label">{t("settings.codex")}</div>
          <div className="hint">{line}</div>
        </div>
        {signedIn ? (
          <button className="btn" onClick={() => void signOut()}>
            {t("ai.signOut")}
          </button>
        ) : (
          <button className="btn primary" onClick={() => void signIn()}>
            {t("ai.signIn")}
          </button>
        )}
      </div>
      {shownError && <div className="error-text clamp3">{shownError}</div>}
      {windowOpen && (
        <SignInWindow
          login={login}
          onClose={() => {
            setWindowOpen(false);
            setLogin(null);
          }}
        />
      )}
    </>
  );
}
