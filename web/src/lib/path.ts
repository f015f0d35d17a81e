import { invokeCommand } from "./invoke";

/** The framework's code for the user's home folder. */
export const HOME_DIRECTORY = 21;

/** The user's home folder; rejects with the host's error text. */
export async function homeDir(): Promise<string> {
  const answer = await invokeCommand<unknown>("plugin:path|resolve_directory", {
    directory: HOME_DIRECTORY,
  });
  if (typeof answer !== "string") {
    throw `unexpected answer for the home folder: ${JSON.stringify(answer)}`;
  }
  return answer;
}
