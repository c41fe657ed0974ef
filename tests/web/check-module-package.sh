#!/usr/bin/env bash
# The module as integrators take it: its TypeScript declarations compile against a page written
# in TypeScript (and refuse what they must), npm packs the folder with the module and its
# declarations, and a project that installs the folder imports the module by its name.
#   check-module-package.sh <node_modules folder with typescript> <web folder>
set -euo pipefail
modules=$1
web=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

echo "== tsc --noEmit"
node "$modules/typescript/bin/tsc" -p "$here/tsconfig.json"

echo "== npm pack"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$web" && npm pack --dry-run --json --no-audit --no-fund 2>/dev/null) > "$work/pack.json"
node -e '
  const [pack] = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const files = pack.files.map((f) => f.path);
  for (const wanted of ["package.json", "taljscard.js", "taljscard.d.ts", "demo/index.html"]) {
    if (!files.includes(wanted)) { console.error(`npm pack leaves out ${wanted}: ${files}`); process.exit(1); }
  }
  console.log(`${pack.name}@${pack.version}: ${files.length} files`);
' "$work/pack.json"

echo "== installed from the folder"
mkdir "$work/app"
(cd "$work/app" && npm init -y >/dev/null && npm install --no-audit --no-fund --silent "$web")
(cd "$work/app" && node --input-type=module -e '
  import { TalJsCard, StatusName, crc32 } from "taljscard";
  if (typeof TalJsCard !== "function" || StatusName[107] !== "dataWaiting" ||
      crc32("123456789") !== 0xcbf43926) {
    console.error("the installed module is not the one in the folder");
    process.exit(1);
  }
  console.log("import { TalJsCard } from \"taljscard\": ok");
')
