// The image-generation sign-in: its status as the server reports it.
import { useQuery } from "@tanstack/react-query";
import { api } from "./client";

export interface CodexAuthStatus {
  signedIn: boolean;
  accountId?: string | null;
  login?: { status: "pending" | "succeeded" | "failed" | string; error?: string | null } | null;
}

export interface CodexDeviceLogin {
  loginId: string;
  verificationUrl: string;
  userCode: string;
  intervalSeconds?: number;
  timeoutSeconds?: number;
}

export const CODEX_STATUS_KEY = ["/api/v1/ai/codex/auth/status"] as const;
export const CODEX_POLL_MS = 2_000;

export function useCodexStatus(poll = false) {
  return useQuery({
    queryKey: CODEX_STATUS_KEY,
    queryFn: () => api.getCodexAuthStatus() as Promise<CodexAuthStatus>,
    retry: false,
    refetchInterval: poll ? CODEX_POLL_MS : false,
  });
}
