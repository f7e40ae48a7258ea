/*
 * Keeps the program's messages in English and Spanish, and makes errors that can be said in either
 * language. A translator picks one column of the table and finds a key through an index built on
 * first use. messageError(), and systemError() for the operations it knows, end in keyed(), which
 * formats the English text at once and stores the key, the arguments and the cause beside it.
 * translator::say() later walks that stored wording and formats it again in Spanish. Both
 * directions place the cause with causePlace(), so they have to go on treating arguments alike.
 */
#include "i18n.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace truvello {

namespace {

// One message of the catalogue. Its views point at string literals, so an entry owns nothing, the
// table can be constexpr, and a text found in it stays valid for the whole run.
struct entry {
  // Must be unique, or the later entry is never found. It must not be empty either: say() takes an
  // empty key to mean a wording that has no catalogue text and consists of fixed words around a
  // cause.
  std::string_view key;
  // Both texts must take the same arguments, in the same order and of the same kinds, because
  // say() feeds the arguments given for the English text to the Spanish one. In hist_unknown_kind
  // both run %s, %d, %q, %s: file, row, kind, list of kinds. Only %w may stand at another place in
  // one of them, since its position is worked out for each text separately.
  std::string_view text[2];  // English, Spanish
};

// Every text of the two languages, in the catalogue's order. A text is used
// as a format where its caller says so ("%s" a text, "%d" an integer).
constexpr entry messages[] = {
    // Command line. "usage" takes the version and the guide's address.
    {"usage",
     {"truvello-local %s: verify an email list on your own machine first.\n"
      "\n"
      "  truvello-local clean --list list.csv [--history history.csv] [--dry-run] [--budget N] [--out results.csv]\n"
      "  truvello-local rehearse --signups signups.csv [--history history.csv] [--dry-run] [--budget N] "
      "[--out detail.csv]\n"
      "  truvello-local version\n"
      "\n"
      "Nothing is sent to the API without --budget. The API key is read from the\n"
      "TRUVELLO_API_KEY environment variable. Run a command with -h for its flags.\n"
      "Guide: %s\n",
      "truvello-local %s: verifica una lista de emails primero en tu propia máquina.\n"
      "\n"
      "  truvello-local clean --list lista.csv [--history historial.csv] [--dry-run] [--budget N] "
      "[--out resultados.csv]\n"
      "  truvello-local rehearse --signups altas.csv [--history historial.csv] [--dry-run] [--budget N] "
      "[--out detalle.csv]\n"
      "  truvello-local version\n"
      "\n"
      "No se envía nada a la API sin --budget. La clave de la API se lee de la\n"
      "variable de entorno TRUVELLO_API_KEY. Ejecuta una orden con -h para ver sus opciones.\n"
      "Guía: %s\n"}},
    {"cli_unknown_command", {"unknown command %q", "orden desconocida %q"}},
    {"cli_did_you_mean", {"; did you mean %s?", "; ¿quisiste decir %s?"}},
    {"cli_list_required",
     {"--list is required (for example: truvello-local clean --list contacts.csv)",
      "falta --list (por ejemplo: truvello-local clean --list contactos.csv)"}},
    {"cli_signups_required",
     {"--signups is required (for example: truvello-local rehearse --signups signups.csv)",
      "falta --signups (por ejemplo: truvello-local rehearse --signups altas.csv)"}},
    {"cli_unexpected_argument", {"unexpected argument %q", "argumento inesperado %q"}},
    {"cli_give_list",
     {"unexpected argument %q: give the list with --%s %s", "argumento inesperado %q: indica la lista con --%s %s"}},
    {"cli_lang", {"--lang must be en or es", "--lang debe ser en o es"}},
    {"cli_budget_negative", {"--budget cannot be negative", "--budget no puede ser negativo"}},
    {"cli_only",
     {"--only: unknown action %q; use a comma list of send, do_not_send, review, not_checked",
      "--only: acción desconocida %q; usa una lista separada por comas de send, do_not_send, review, not_checked"}},
    {"cli_one_stdin",
     {"only one file can be read from standard input (-)", "solo se puede leer un archivo de la entrada estándar (-)"}},
    {"cli_poll_wait",
     {"--poll-interval must be positive and --wait cannot be negative",
      "--poll-interval debe ser positivo y --wait no puede ser negativo"}},
    {"cli_now", {"--now: %w", "--now: %w"}},
    {"cli_no_memory", {"not enough memory to finish the command", "no hay memoria suficiente para terminar la orden"}},
    {"url_not_url", {"--api-url %q is not a URL", "--api-url %q no es una URL"}},
    {"url_https",
     {"--api-url must use https (plain http is only accepted for localhost)",
      "--api-url debe usar https (http sin cifrar solo se acepta para localhost)"}},
    {"date_invalid",
     {"%q is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)",
      "%q no es una fecha (usa 2026-11-17 o 2026-11-17T09:00:00Z)"}},

    // Errors of a command.
    {"hist_unknown_kind",
     {"%s row %d: unknown kind %q (use one of: %s)", "%s fila %d: tipo %q desconocido (usa uno de: %s)"}},
    {"hist_row", {"%s row %d: %w", "%s fila %d: %w"}},
    {"reh_bad_outcome",
     {"%s row %d: outcome %q not understood (use paid, activated, fraud or leave it empty)",
      "%s fila %d: no se entiende el desenlace %q (usa paid, activated, fraud o déjalo vacío)"}},
    {"out_state_work",
     {"--out %s is a working file of the resume state %s; choose another name",
      "--out %s es un archivo de trabajo del estado de reanudación %s; elige otro nombre"}},
    {"out_is_state",
     {"--out %s is the resume state %s; choose another name",
      "--out %s es el estado de reanudación %s; elige otro nombre"}},
    {"out_is_input",
     {"--out %s is one of the input files; choose another name",
      "--out %s es uno de los archivos de entrada; elige otro nombre"}},
    {"sj_is_out",
     {"--summary-json %s is the --out file; choose another name",
      "--summary-json %s es el archivo de --out; elige otro nombre"}},
    {"sj_state_work",
     {"--summary-json %s is a working file of the resume state %s; choose another name",
      "--summary-json %s es un archivo de trabajo del estado de reanudación %s; elige otro nombre"}},
    {"sj_is_input",
     {"--summary-json %s is one of the input files; choose another name",
      "--summary-json %s es uno de los archivos de entrada; elige otro nombre"}},
    {"state_is_input",
     {"--state %s is one of the input files; choose another name",
      "--state %s es uno de los archivos de entrada; elige otro nombre"}},
    {"paid_not_written",
     {"%w; the API's answers are paid for and the resume state keeps them: run the same command again once the "
      "output can be written, and they are fetched again without paying twice",
      "%w; las respuestas de la API están pagadas y el estado de reanudación las guarda: ejecuta de nuevo la misma "
      "orden cuando se pueda escribir la salida, y se volverán a pedir sin pagar dos veces"}},
    {"probe_no_key",
     {"set the TRUVELLO_API_KEY environment variable to use --budget (or drop --budget to stay local)",
      "define la variable de entorno TRUVELLO_API_KEY para usar --budget (o quita --budget para quedarte en esta "
      "máquina)"}},
    {"probe_key_control",
     {"the TRUVELLO_API_KEY environment variable holds a control character (a line break?); set it to the key alone",
      "la variable de entorno TRUVELLO_API_KEY tiene un carácter de control (¿un salto de línea?); pon en ella solo "
      "la clave"}},
    {"probe_other_run",
     {"the resume state %s holds an unfinished run of another list or budget; finish that run by running its "
      "command again, or give this run another --state",
      "el estado de reanudación %s guarda una ejecución sin terminar de otra lista o presupuesto; termínala "
      "ejecutando de nuevo su orden, o da a esta ejecución otro --state"}},
    {"state_in_use",
     {"the resume state %s is in use by another run; wait for it to end, or give this run another --state",
      "el estado de reanudación %s está en uso por otra ejecución; espera a que termine, o da a esta ejecución otro "
      "--state"}},
    {"state_cannot_lock",
     {"cannot lock the resume state %s: %w", "no se puede bloquear el estado de reanudación %s: %w"}},
    {"dns_untrusted",
     {"DNS answers cannot be trusted on this network: the resolver says that %s cannot receive mail, which is not "
      "true. Run again on another network or with another DNS resolver, or skip the DNS check with --no-dns",
      "no se puede confiar en las respuestas DNS de esta red: el resolvedor dice que %s no puede recibir correo, y "
      "no es cierto. Ejecuta de nuevo en otra red o con otro resolvedor DNS, u omite la comprobación DNS con "
      "--no-dns"}},
    {"digest_failed", {"cannot compute a SHA-256 digest", "no se puede calcular un resumen SHA-256"}},
    {"json_invalid", {"invalid JSON: %s", "JSON no válido: %s"}},
    {"json_member_type", {"JSON member %q is %s, want %s", "el miembro JSON %q es %s, se esperaba %s"}},
    {"json_not_object", {"%s is %s, want object", "%s es %s, se esperaba object"}},
    {"json_out_of_range", {"JSON member %q is out of range", "el miembro JSON %q está fuera de rango"}},
    {"api_answered",
     {"Truvello API answered %d %s: %s (request_id %s)", "la API de Truvello respondió %d %s: %s (request_id %s)"}},
    {"api_no_client", {"no HTTP client to reach the API", "no hay un cliente HTTP para llegar a la API"}},
    {"api_too_large", {"%s %s: the answer is larger than %d KiB", "%s %s: la respuesta supera %d KiB"}},
    {"api_wait_ran_out",
     {"--wait ran out before an answer came", "--wait se agotó antes de que llegara una respuesta"}},
    {"api_wait_ran_out_after",
     {"--wait ran out before an answer came (%s)", "--wait se agotó antes de que llegara una respuesta (%s)"}},
    {"api_pause_too_long",
     {"the API asks for a pause longer than what is left of --wait",
      "la API pide una pausa más larga de lo que queda de --wait"}},
    {"api_no_mailbox",
     {"this account's plan does not allow mailbox mode", "el plan de esta cuenta no permite el modo mailbox"}},
    {"api_no_state", {"no resume state for the batches", "no hay un estado de reanudación para los lotes"}},
    {"api_no_batch_id", {"the API gave the batch no id", "la API no dio un id al lote"}},
    {"api_batch_id_url", {"batch id %q cannot be put into a URL", "el id de lote %q no se puede poner en una URL"}},
    {"api_batch_unsaved",
     {"batch %s is paid for, but the resume state could not record it: %w",
      "el lote %s está pagado, pero el estado de reanudación no pudo registrarlo: %w"}},
    {"api_batch_failed",
     {"batch %s failed on the server and its credits were returned; run the command again",
      "el lote %s falló en el servidor y se devolvieron sus créditos; ejecuta de nuevo la orden"}},
    {"api_batch_canceled",
     {"batch %s was canceled before it finished; run the command again to check the rest",
      "el lote %s se canceló antes de terminar; ejecuta de nuevo la orden para comprobar el resto"}},
    {"api_paging",
     {"batch %s: the API kept paging its results without end",
      "lote %s: la API siguió paginando sus resultados sin fin"}},
    {"http_no_client", {"cannot start an HTTP client", "no se puede iniciar un cliente HTTP"}},
    {"http_headers", {"cannot build the request headers", "no se pueden preparar las cabeceras de la petición"}},
    {"lib_load", {"cannot load %s: %s", "no se puede cargar %s: %s"}},

    // Failures of the operating system: "op path: reason". The reasons
    // are worded as the C library words them.
    {"os_open", {"open %s: %w", "no se pudo abrir %s: %w"}},
    {"os_read", {"read %s: %w", "no se pudo leer %s: %w"}},
    {"os_write", {"write %s: %w", "no se pudo escribir %s: %w"}},
    {"os_sync", {"sync %s: %w", "no se pudo guardar en el disco %s: %w"}},
    {"os_close", {"close %s: %w", "no se pudo cerrar %s: %w"}},
    {"os_link", {"link %s: %w", "no se pudo crear %s: %w"}},
    {"os_rename", {"rename %s: %w", "no se pudo poner en su sitio %s: %w"}},
    {"os_lock", {"lock %s: %w", "no se pudo bloquear %s: %w"}},
    {"os_remove", {"remove %s: %w", "no se pudo borrar %s: %w"}},
    {"sys_not_found", {"no such file or directory", "no existe el archivo o la carpeta"}},
    {"sys_permission", {"permission denied", "permiso denegado"}},
    {"sys_not_permitted", {"operation not permitted", "operación no permitida"}},
    {"sys_disk_full", {"no space left on device", "no queda espacio en el disco"}},
    {"sys_quota", {"disk quota exceeded", "se superó la cuota de disco"}},
    {"sys_is_directory", {"is a directory", "es una carpeta"}},
    {"sys_not_directory", {"not a directory", "no es una carpeta"}},
    {"sys_exists", {"file exists", "el archivo ya existe"}},
    {"sys_read_only", {"read-only file system", "el sistema de archivos es de solo lectura"}},
    {"sys_broken_pipe", {"broken pipe", "se cerró la tubería (quien leía la salida dejó de leer)"}},
    {"sys_io", {"input/output error", "error de entrada/salida"}},
    {"sys_too_large", {"file too large", "archivo demasiado grande"}},
    {"sys_name_too_long", {"file name too long", "nombre de archivo demasiado largo"}},
    {"sys_too_many_open", {"too many open files", "demasiados archivos abiertos"}},
    {"sys_no_memory", {"cannot allocate memory", "no hay memoria suficiente"}},
    {"sys_in_use", {"the file is in use by another program", "otro programa está usando el archivo"}},

    // A command's flags: their parse errors and help.
    {"flag_undefined", {"flag provided but not defined: -%s", "opción no definida: -%s"}},
    {"flag_bad_syntax", {"bad flag syntax: %s", "opción mal escrita: %s"}},
    {"flag_needs_argument", {"flag needs an argument: -%s", "la opción necesita un valor: -%s"}},
    {"flag_invalid_value", {"invalid value %q for flag -%s: %v", "valor %q no válido para la opción -%s: %v"}},
    {"flag_invalid_bool", {"invalid boolean value %q for -%s: %v", "valor booleano %q no válido para -%s: %v"}},
    {"flag_parse_error", {"parse error", "no se entiende"}},
    {"flag_out_of_range", {"value out of range", "valor fuera de rango"}},
    {"flag_duration_form",
     {"; use a number and a unit, for example 90s, 30m or 1h30m",
      "; usa un número y una unidad, por ejemplo 90s, 30m o 1h30m"}},
    {"flag_usage_of", {"Usage of %s:", "Uso de %s:"}},
    {"flag_default", {" (default %s)", " (predeterminado: %s)"}},
    {"flag_kind_string", {"string", "texto"}},
    {"flag_kind_int", {"int", "entero"}},
    {"flag_kind_duration", {"duration", "duración"}},
    {"help_list",
     {"addresses to clean: CSV with a header row, or JSONL (required)",
      "direcciones que limpiar: CSV con fila de encabezado, o JSONL (obligatoria)"}},
    {"help_signups",
     {"past sign-ups: CSV with a header row, or JSONL (required)",
      "altas pasadas: CSV con fila de encabezado, o JSONL (obligatoria)"}},
    {"help_outcome_column",
     {"column that says how the sign-up ended: paid, activated, fraud or empty",
      "columna que dice cómo acabó el alta: paid, activated, fraud o vacía"}},
    {"help_history",
     {"your own history: CSV or JSONL with email, kind, at. It never leaves this machine",
      "tu propio historial: CSV o JSONL con email, kind, at. Nunca sale de esta máquina"}},
    {"help_email_column", {"name of the column that holds the address", "nombre de la columna que tiene la dirección"}},
    {"help_sheet",
     {"the sheet of an Excel workbook to read (default: the first)",
      "la hoja de un libro de Excel que leer (predeterminado: la primera)"}},
    {"help_out",
     {"write the per-address CSV to this file (clean prints it to standard output by default)",
      "escribe el CSV por dirección en este archivo (clean lo escribe en la salida estándar si no)"}},
    {"help_budget",
     {"most mailbox credits this run may spend; 0 sends nothing to the API",
      "máximo de créditos de buzón que puede gastar esta ejecución; 0 no envía nada a la API"}},
    {"help_dry_run",
     {"show exactly which addresses would be sent to the API, and send nothing",
      "muestra exactamente qué direcciones se enviarían a la API, y no envía nada"}},
    {"help_lang", {"language of reasons and summary: en or es", "idioma de los motivos y del resumen: en o es"}},
    {"help_no_dns",
     {"skip the DNS lookups (for machines that cannot resolve public names)",
      "omite las consultas DNS (para máquinas que no pueden resolver nombres públicos)"}},
    {"help_now",
     {"reference date for the age of your history (default: now)",
      "fecha de referencia para la antigüedad de tu historial (predeterminado: ahora)"}},
    {"help_state",
     {"file that lets an interrupted run resume; it holds batch ids, never addresses",
      "archivo que permite reanudar una ejecución interrumpida; guarda ids de lotes, nunca direcciones"}},
    {"help_wait",
     {"how long to wait for the batches before stopping; run again to resume",
      "cuánto esperar a los lotes antes de parar; ejecuta de nuevo para reanudar"}},
    {"help_poll_interval",
     {"time between status checks of a batch (at least 15s)",
      "tiempo entre consultas del estado de un lote (al menos 15s)"}},
    {"help_api_url", {"API base URL", "URL base de la API"}},
    {"help_keep_columns",
     {"write every column of the list as read, then the decision and duplicate_of (the row of the address's first "
      "occurrence)",
      "escribe todas las columnas de la lista tal como se leyeron, luego la decisión y duplicate_of (la fila de la "
      "primera aparición de la dirección)"}},
    {"help_excel",
     {"write the CSV for a spreadsheet: UTF-8 with a byte-order mark, CRLF, your system's list separator",
      "escribe el CSV para una hoja de cálculo: UTF-8 con marca de orden de bytes, CRLF, el separador de listas de tu "
      "sistema"}},
    {"help_summary_json",
     {"also write the summary to this file, as one JSON object for scripts",
      "escribe además el resumen en este archivo, como un objeto JSON para scripts"}},
    {"help_only",
     {"write only the rows with these actions: a comma list of send, do_not_send, review, not_checked",
      "escribe solo las filas con estas acciones: una lista separada por comas de send, do_not_send, review, "
      "not_checked"}},

    // Reasons.
    {"own_reply", {"Replied to you on %s", "Te escribió el %s"}},
    {"own_click",
     {"Clicked a link in your email on %s (clicks can be automatic)",
      "Hizo clic en un enlace de tu correo el %s (los clics pueden ser automáticos)"}},
    {"own_open",
     {"Opened your email on %s (opens can be automatic)",
      "Abrió tu correo el %s (las aperturas pueden ser automáticas)"}},
    {"own_delivered",
     {"Accepted without a bounce on %s (does not prove it reached the inbox)",
      "Aceptado sin rebote el %s (no prueba que llegara a la bandeja)"}},
    {"own_hard_bounce", {"Your own email hard-bounced on %s", "Tu propio correo rebotó (rebote duro) el %s"}},
    {"syntax_invalid", {"Not a valid email address", "No es una dirección de email válida"}},
    {"address_unsupported",
     {"Internationalised (non-ASCII) address: it cannot be checked",
      "Dirección internacional (no ASCII): no se puede comprobar"}},
    {"domain_typo", {"Likely a typo of %s: did you mean %s?", "Probablemente una errata de %s: ¿querías decir %s?"}},
    {"disposable_domain", {"Disposable email domain", "Dominio de correo desechable"}},
    {"legacy_domain", {"Domain of a discontinued email provider", "Dominio de un proveedor de correo desaparecido"}},
    {"domain_null_mx",
     {"The domain declares that it accepts no mail (null MX)", "El dominio declara que no acepta correo (MX nulo)"}},
    {"domain_no_mail_host",
     {"The domain has no MX and no address record: it cannot receive mail",
      "El dominio no tiene MX ni registro de dirección: no puede recibir correo"}},
    {"mailbox_not_checked",
     {"The domain can receive mail; the mailbox was not checked (run with --budget to check it)",
      "El dominio puede recibir correo; el buzón no se ha comprobado (ejecuta con --budget para "
      "comprobarlo)"}},
    {"domain_lookup_failed",
     {"The DNS lookup of the domain failed, so it is not known whether it can receive mail; the mailbox was not "
      "checked (run again to retry the lookup)",
      "La consulta DNS del dominio falló, así que no se sabe si puede recibir correo; el buzón no se ha "
      "comprobado (ejecuta de nuevo para reintentar la consulta)"}},
    {"domain_not_checked",
     {"Neither the domain nor the mailbox was checked (--no-dns; run with --budget to check them)",
      "No se han comprobado ni el dominio ni el buzón (--no-dns; ejecuta con --budget para comprobarlos)"}},
    {"would_send",
     {"Dry run: would be sent to the API for a mailbox check", "Ensayo: se enviaría a la API para comprobar el buzón"}},
    {"would_send_conditional",
     {"Dry run: would be sent only if the first address of its domain shows that the server "
      "tells mailboxes apart",
      "Ensayo: se enviaría solo si la primera dirección de su dominio muestra que el servidor "
      "distingue buzones"}},
    {"budget_exhausted",
     {"Not sent: the credit budget was used up", "No enviada: se agotó el presupuesto de créditos"}},
    {"batch_pending",
     {"The batch has not finished; run the same command again",
      "El lote no ha terminado; ejecuta de nuevo la misma orden"}},
    {"inferred_catch_all",
     {"Not sent: the server accepts any recipient (seen with another address of this domain), "
      "so checking this mailbox would add nothing",
      "No enviada: el servidor acepta cualquier destinatario (visto con otra dirección de este "
      "dominio), así que comprobar este buzón no aportaría nada"}},
    {"inferred_blocked",
     {"Not sent: the server did not let another address of this domain be checked (%s), so "
      "this one would not be resolved either",
      "No enviada: el servidor no dejó comprobar otra dirección de este dominio (%s), así que "
      "esta tampoco se resolvería"}},
    {"inferred_domain",
     {"Not sent: the API answered %s for another address of this domain",
      "No enviada: la API respondió %s para otra dirección de este dominio"}},

    // Summary lines.
    {"sum_title",
     {"truvello-local clean: %d %{row|rows}, %d unique %{address|addresses}",
      "truvello-local clean: %d %{fila|filas}, %d %{dirección única|direcciones únicas}"}},
    {"sum_local", {"Resolved on this machine: %d", "Resueltas en esta máquina: %d"}},
    {"sum_own", {"  with your own history: %d", "  con tu propio historial: %d"}},
    {"sum_rules", {"  with syntax and domain lists: %d", "  con sintaxis y listas de dominios: %d"}},
    {"sum_dns", {"  with DNS: %d", "  con DNS: %d"}},
    {"sum_sent",
     {"Sent to the Truvello API: %d (mailbox credits charged: %d)",
      "Enviadas a la API de Truvello: %d (créditos de buzón cobrados: %d)"}},
    {"sum_inferred",
     {"Resolved without being sent, from the answer for another address of the domain: %d",
      "Resueltas sin enviarlas, con la respuesta a otra dirección del dominio: %d"}},
    {"sum_private",
     {"Never left this machine: %d of %d %{address|addresses}, and every row of your history.",
      "Nunca salieron de esta máquina: %d de %d %{dirección|direcciones}, y todas las filas de tu "
      "historial."}},
    {"sum_not_checked", {"Not checked: %d", "Sin comprobar: %d"}},
    {"sum_actions",
     {"Decisions: send %d, do_not_send %d, review %d, not_checked %d",
      "Decisiones: send %d, do_not_send %d, review %d, not_checked %d"}},
    {"sum_test",
     {"Test-mode key: the API results are simulated.", "Clave de pruebas: los resultados de la API son simulados."}},
    {"sum_hint_budget",
     {"%d %{address|addresses} can only be resolved by a mailbox check. Preview it with --dry-run, then "
      "run with --budget N.",
      "%d %{dirección solo se puede|direcciones solo se pueden} resolver comprobando el buzón. Míralo antes con "
      "--dry-run "
      "y luego ejecuta con --budget N."}},

    // Dry-run plan.
    {"dry_title",
     {"DRY RUN: nothing was sent. A real run would send these addresses, and only these, to "
      "POST %s/batches in mailbox mode:",
      "ENSAYO (--dry-run): no se ha enviado nada. Una ejecución real enviaría estas "
      "direcciones, y solo estas, a POST %s/batches en modo mailbox:"}},
    {"dry_count_now",
     {"Dry run: a real run would send %d %{address|addresses} to the API now (wave 1).",
      "Ensayo: una ejecución real enviaría ahora %d %{dirección|direcciones} a la API (ola 1)."}},
    {"dry_count_more", {"  A second wave could add up to %d more.", "  Una segunda ola podría añadir hasta %d más."}},
    {"dry_count_max",
     {"  Checking every undecided address could take at most %d mailbox %{credit|credits}.",
      "  Comprobar todas las direcciones sin decidir podría costar como máximo %d %{crédito|créditos} de buzón."}},
    {"dry_wave1", {"  Wave 1, one address per domain (%d):", "  Ola 1, una dirección por dominio (%d):"}},
    {"dry_wave2",
     {"  Wave 2, each one only if wave 1 shows that its server tells mailboxes apart (up to "
      "%d):",
      "  Ola 2, cada una solo si la ola 1 muestra que su servidor distingue buzones (hasta "
      "%d):"}},
    {"dry_budget",
     {"  Budget: at most %d mailbox %{credit|credits}; addresses beyond it are not sent.",
      "  Presupuesto: como máximo %d %{crédito|créditos} de buzón; las direcciones que lo superen no se "
      "envían."}},
    {"dry_no_budget",
     {"  No --budget given: a real run needs one and stops sending when it is used up.",
      "  Sin --budget: la ejecución real necesita uno y deja de enviar cuando se agota."}},
    {"dry_private",
     {"  Your history and every other address stay on this machine.",
      "  Tu historial y todas las demás direcciones se quedan en esta máquina."}},
    {"dry_dns_failed",
     {"  Of these, %d %{is at a domain|are at domains} whose DNS lookup failed: the API checks those domains itself.",
      "  De ellas, %d %{es de un dominio|son de dominios} cuya consulta DNS falló: la API comprueba esos dominios por "
      "sí misma."}},

    // Reading.
    {"in_empty", {"%s: empty file", "%s: el archivo está vacío"}},
    {"in_header_first",
     {"%s: the first row must be a header (for example: email), not data",
      "%s: la primera fila debe ser un encabezado (por ejemplo: email), no datos"}},
    {"in_jsonl_too_long",
     {"JSONL line too long: the limit is 4 MiB", "línea JSONL demasiado larga: el límite es 4 MiB"}},
    {"in_jsonl_not_object",
     {"%s line %d: expected an object or a string", "%s línea %d: se esperaba un objeto o un texto"}},
    {"in_jsonl_line", {"%s line %d: %w", "%s línea %d: %w"}},
    {"in_gzip_in_gzip",
     {"%s: a gzip file inside a gzip file; save it as CSV UTF-8 (in Excel: File, Save As)",
      "%s: un archivo gzip dentro de otro; guárdalo como CSV UTF-8 (en Excel: Archivo, Guardar como)"}},
    {"in_not_list",
     {"%s: %s, not a list; save it as CSV UTF-8 (in Excel: File, Save As)",
      "%s: %s, no una lista; guárdalo como CSV UTF-8 (en Excel: Archivo, Guardar como)"}},
    {"kind_zip", {"a zip archive without an Excel workbook in it", "un archivo zip que no contiene un libro de Excel"}},
    {"kind_ods", {"an OpenDocument spreadsheet (.ods)", "una hoja de cálculo OpenDocument (.ods)"}},
    {"kind_legacy_office",
     {"an Excel 97-2003 workbook (.xls) or another old Office file",
      "un libro de Excel 97-2003 (.xls) u otro archivo antiguo de Office"}},
    {"kind_pdf", {"a PDF document", "un documento PDF"}},
    {"kind_binary", {"a binary file, not text", "un archivo binario, no de texto"}},
    {"in_no_memory", {"%s: not enough memory to read the file", "%s: no hay memoria suficiente para leer el archivo"}},
    {"in_changed", {"%s changed while it was being read", "%s cambió mientras se leía"}},
    {"in_no_column", {"%s: no %q column (found: %s)", "%s: no hay una columna %q (hay: %s)"}},
    {"in_several_columns",
     {"%s: several columns may hold the addresses (%s); choose one: %s",
      "%s: varias columnas pueden tener las direcciones (%s); elige una: %s"}},
    {"in_column_may_hold", {"%w; the column %q may hold them: %s", "%w; la columna %q puede tenerlas: %s"}},
    {"in_rename_column", {"rename the column %q to email", "cambia el nombre de la columna %q a email"}},
    {"in_or", {"%s or %s", "%s o %s"}},
    {"gz_bad", {"%s: not a valid gzip file (%s)", "%s: no es un archivo gzip válido (%s)"}},
    {"gz_corrupt", {"corrupt data", "datos dañados"}},
    {"gz_short", {"the file ends too soon", "el archivo se acaba antes de tiempo"}},
    {"wb_broken", {"%s: not a readable Excel workbook (%s)", "%s: no es un libro de Excel legible (%s)"}},
    {"wb_too_large",
     {"%s: the workbook is too large to read (%s); save it as CSV UTF-8 (in Excel: File, Save As)",
      "%s: el libro es demasiado grande para leerlo (%s); guárdalo como CSV UTF-8 (en Excel: Archivo, Guardar "
      "como)"}},
    {"wb_no_such_sheet",
     {"%s: the workbook has no sheet %q (its sheets: %s)", "%s: el libro no tiene la hoja %q (sus hojas: %s)"}},
    {"wb_entry_unreadable", {"cannot read the entry %s", "no se puede leer la entrada %s"}},
    {"wb_entry_unopenable", {"cannot open the entry %s", "no se puede abrir la entrada %s"}},
    {"wb_entry_damaged", {"the entry %s is damaged", "la entrada %s está dañada"}},
    {"wb_xml", {"%s line %d: %s", "%s línea %d: %s"}},
    {"wb_no_directory", {"the zip directory cannot be read", "no se puede leer el índice del zip"}},
    {"wb_no_part", {"no %s", "falta %s"}},
    {"wb_no_sheet", {"no sheet", "no tiene ninguna hoja"}},
    {"wb_sheet_no_part", {"the sheet %q has no part", "la hoja %q no tiene contenido"}},
    {"wb_holds", {"%s holds %d bytes", "%s ocupa %d bytes"}},
    {"wb_inflates", {"%s inflates to more than its limit", "%s descomprimido supera su límite"}},
    {"wb_shared_strings", {"more than %d shared strings", "más de %d textos compartidos"}},
    {"wb_text_bytes", {"the sheet makes more than %d bytes of text", "la hoja da más de %d bytes de texto"}},
    {"wb_row_order", {"a row out of order: %s", "una fila fuera de orden: %s"}},
    {"wb_cell_order", {"a cell out of order: %s", "una celda fuera de orden: %s"}},
    {"wb_missing_string",
     {"a shared string that the table lacks: %s", "un texto compartido que falta en la tabla: %s"}},
    {"warn_runaway_quote",
     {"warning: %s line %d: a quoted field opens here and, its closing quote missing, runs to the end of "
      "the file (lines taken in: %d); check the quote marks on that line",
      "aviso: %s línea %d: un campo entre comillas se abre aquí y, sin comilla de cierre, llega hasta el "
      "final del archivo (líneas absorbidas: %d); revisa las comillas de esa línea"}},

    {"warn_dns_failed",
     {"warning: the DNS lookup failed for %d %{domain|domains} (%d %{address|addresses}), so DNS did not judge them; "
      "run the same "
      "command again to retry them",
      "aviso: la consulta DNS falló para %d %{dominio|dominios} (%d %{dirección|direcciones}), así que el DNS no las "
      "ha juzgado; "
      "ejecuta de nuevo la misma orden para reintentarlas"}},
    {"warn_encoding",
     {"warning: %s is not UTF-8: it was read as %s; save it as CSV UTF-8 to be sure of its accents",
      "aviso: %s no está en UTF-8: se ha leído como %s; guárdalo como CSV UTF-8 para asegurar sus acentos"}},
    {"note_no_header",
     {"note: %s has no header row: each line is read as one address, rows numbered from 1",
      "nota: %s no tiene fila de encabezado: cada línea se lee como una dirección, con las filas numeradas desde 1"}},
    {"note_address_column",
     {"note: %s: the addresses are read from the column %q; to read another, use --email-column \"NAME\"",
      "nota: %s: las direcciones se leen de la columna %q; para leer otra, usa --email-column \"NOMBRE\""}},
    {"note_history_column",
     {"note: %s: the addresses are read from the column %q", "nota: %s: las direcciones se leen de la columna %q"}},

    // End of a run.
    {"pending",
     {"A batch is still running. Run the same command again to collect its results (state "
      "kept in %s).",
      "Hay un lote en curso. Ejecuta de nuevo la misma orden para recoger sus resultados "
      "(estado guardado en %s)."}},
    {"pending_throttled",
     {"The API asked to wait longer than what was left of --wait. Run the same command again later to check "
      "the rest (state kept in %s).",
      "La API pidió esperar más de lo que quedaba de --wait. Ejecuta de nuevo la misma orden más tarde para "
      "comprobar el resto (estado guardado en %s)."}},

    // Rehearsal report.
    {"reh_title",
     {"Sign-up policy rehearsal: %d %{sign-up|sign-ups} (%d good: paid or activated; %d junk: flagged or "
      "hard-bounced; %d with no outcome)",
      "Ensayo de política de registro: %d %{alta|altas} (%d %{buena: pagó o se activó|buenas: pagaron o se "
      "activaron}; %d basura: %{marcada o con rebote duro|marcadas o con rebote duro}; %d sin desenlace)"}},
    {"reh_header",
     {"RULE\tWOULD BLOCK\tGOOD LOST\tJUNK STOPPED\tNO OUTCOME\tWHAT IT DOES",
      "REGLA\tBLOQUEARÍA\tBUENAS PERDIDAS\tBASURA FRENADA\tSIN DESENLACE\tQUÉ HACE"}},
    {"reh_checked",
     {"Mailbox rules use the %d of %d addresses that got an answer from the API.",
      "Las reglas de buzón usan las direcciones que obtuvieron respuesta de la API: %d de %d."}},
    {"reh_mailbox_left_out",
     {"The two mailbox rules are left out: they need answers from the API, so run with --budget N to add them.",
      "Las dos reglas de buzón no aparecen: necesitan respuestas de la API; ejecuta con --budget N para "
      "añadirlas."}},
    {"reh_caveats",
     {"Read with care: addresses are checked as they are today, not as they were on the "
      "sign-up date; sign-ups that an earlier rule already rejected are not in your data; and "
      "small counts prove little.",
      "Léelo con cuidado: las direcciones se comprueban como están hoy, no como estaban el día "
      "del alta; las altas que una regla anterior ya rechazó no están en tus datos; y los "
      "recuentos pequeños prueban poco."}},
    {"rule_reject_syntax", {"Reject addresses with invalid syntax", "Rechazar direcciones con sintaxis inválida"}},
    {"rule_require_mx", {"Reject domains that cannot receive mail", "Rechazar dominios que no pueden recibir correo"}},
    {"rule_reject_invalid",
     {"Reject what basic mode calls invalid (the two rules above)",
      "Rechazar lo que el modo basic llama invalid (las dos reglas anteriores)"}},
    {"rule_block_disposable", {"Block disposable domains", "Bloquear dominios desechables"}},
    {"rule_block_legacy",
     {"Block domains of discontinued providers", "Bloquear dominios de proveedores desaparecidos"}},
    {"rule_block_free",
     {"Block free webmail (Gmail, Outlook, Yahoo...)", "Bloquear correo gratuito (Gmail, Outlook, Yahoo...)"}},
    {"rule_reject_invalid_block_disposable",
     {"Reject invalid and block disposable (the documented sign-up pattern)",
      "Rechazar invalid y bloquear desechables (el patrón documentado para registros)"}},
    {"rule_mailbox_reject_invalid",
     {"Reject what mailbox mode calls invalid", "Rechazar lo que el modo mailbox llama invalid"}},
    {"rule_mailbox_reject_invalid_risky",
     {"Reject invalid and risky in mailbox mode", "Rechazar invalid y risky en modo mailbox"}},
    // Opened from Explorer, the program's window would close before its
    // usage could be read.
    {"own_window",
     {"truvello-local runs in a command window: open PowerShell or cmd in the folder of your list and "
      "run it there, as README.md shows. Press Enter to close this window.",
      "truvello-local se usa en una ventana de comandos: abre PowerShell o cmd en la carpeta de tu lista y "
      "ejecútalo allí, como explica README.md. Pulsa Intro para cerrar esta ventana."}},
};

// Column numbers of entry::text. They follow the order in which the table rows give their texts,
// so changing the numbers or the order alone would swap the languages.
constexpr size_t english = 0;
// A further language would need a number here, a longer entry::text and a case in the translator's
// constructor. say() would work unchanged, since it only sets English apart from the rest, and
// rows without the new text would fall back to English.
constexpr size_t spanish = 1;

// Finds an entry by its key without walking the table. The map compares the characters of a key,
// not their address, so a key assembled at run time finds its entry as well as a literal does.
const std::unordered_map<std::string_view, const entry*>& byKey() {
  // A function-local static is built on the first call, and once even if several threads make that
  // call together. Nothing changes the map afterwards, so it can be read without a lock. Building
  // it on demand also serves a lookup made while another file's statics are being initialised:
  // messages is constexpr and therefore ready before them.
  static const std::unordered_map<std::string_view, const entry*> index = [] {
    std::unordered_map<std::string_view, const entry*> m;
    // The loop variable has to be a reference, because the address kept in the map must be that of
    // the table's entry and not of a copy that ends with the pass. emplace() leaves a key that is
    // already present alone, so of two entries with the same key the first one wins.
    for (const entry& msg : messages) m.emplace(msg.key, &msg);
    return m;
  }();
  return index;
}

// Where the cause goes among a message's arguments: the place of its "%w",
// else after the others.
ptrdiff_t causePlace(std::string_view fmt, size_t others) {
  // Counts the arguments taken before %w, which is the index the cause must get. "%s row %d: %w"
  // stops at 2, so the cause follows the file and the row. "%w; the column %q may hold them: %s"
  // stops at 0, so the cause goes first and the other two move to 1 and 2.
  size_t n = 0;
  // A verb needs two characters, so the scan ends one short of the last. A lone % at the very end
  // is passed over instead of being read together with a character beyond the view.
  for (size_t i = 0; i + 1 < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    // Moves onto the character after the %, so that the loop's own ++i continues behind the verb.
    // A verb is taken to be % and one letter. One with a width, such as %5d, would still count as
    // one argument by its first character, but %w has to be written bare to be recognised.
    const char c = fmt[++i];
    // %% stands for a percent sign and takes no argument. Both characters are used up at this
    // point, so the w in "%%w" is not mistaken for the cause.
    if (c == '%') continue;
    // A group such as %{row|rows} chooses between forms of a word and is not counted as an
    // argument. "%d %{row|rows}, %d unique" therefore counts 2, not 3.
    if (c == '{') {
      // Jumps to the closing brace, so whatever the group holds goes uncounted. A verb must
      // therefore not be written inside a group, or a cause after it would be placed one argument
      // too early.
      i = fmt.find('}', i);
      // An unclosed group leaves nothing that could be scanned reliably, and the count so far
      // stands. Without this test i would be npos, the loop's ++i would wrap it to 0, and the scan
      // would start over without end.
      if (i == std::string_view::npos) break;
      continue;
    }
    // Verbs after %w do not move the cause, so there is no need to look at them.
    if (c == 'w') break;
    // Any other letter, such as s, d, q or v, takes one argument. The kind does not matter here,
    // only the position.
    ++n;
  }
  // A text can have more verbs than the caller gave arguments. "%s row %d: %w" with the file alone
  // counts 2, but the result is 1, because inserting beyond the end of a vector is undefined. The
  // type is signed because callers add the result to an iterator.
  return static_cast<ptrdiff_t>(std::min(n, others));
}

}  // namespace

// Walks the table instead of the index, because an unordered_map would lose the catalogue's order.
// The views are of the table's literals, so they stay valid after the vector is gone.
std::vector<std::string_view> catalogueKeys() {
  std::vector<std::string_view> keys;
  // A key that is repeated in the table appears here twice, although the index holds it once.
  // Comparing the list with a set made from it would thus reveal a duplicate.
  for (const entry& msg : messages) keys.push_back(msg.key);
  return keys;
}

// Only the exact text "es" selects Spanish. Anything else, "", "ES" and "es-ES" included, gives
// English without an error, so a caller that wants to refuse an unknown language has to test for
// it beforehand. The choice is made once, here, and lookups then just index with the column
// number.
translator::translator(std::string_view lang) : column_(lang == "es" ? spanish : english) {}

// Returns the raw text with its verbs and plural groups still in it; filling them in is a separate
// step, done for errors by formatArgs(). Nothing is copied, so the result is a view whose lifetime
// depends on where it came from.
std::string_view translator::operator()(std::string_view key) const {
  auto it = byKey().find(key);
  // An unknown key serves as its own text, so a misspelt one shows up in the output instead of
  // stopping the program. The view returned is then of the caller's characters, which must outlive
  // it. For a known key the view is of a literal and lasts for the run.
  if (it == byKey().end()) return key;
  std::string_view text = it->second->text[column_];
  // A row with no text in the chosen column shows its English text, so a gap in the translation
  // gives an English sentence and not a blank one.
  return text.empty() ? it->second->text[english] : text;
}

// Says an error in this translator's language. The cause and each argument that is itself an error
// are said first, by recursion, and the results are then put into this error's own sentence. Each
// level is thus translated on its own, and a level without a wording keeps its text as it is
// within a translated sentence around it. The error itself is left unchanged, so it can be said
// again by another translator.
std::string translator::say(const Error& e) const {
  const ErrorWording* w = e.wording();
  // keyed() formatted text() in English when the error was made, with the cause already in it, so
  // English needs no further work. An error without a wording has no key to look up, and its text
  // is the only form it has, whatever the language.
  if (column_ == english || w == nullptr) return e.text();
  // Said in full before this level is formatted, however long the chain of causes is. The string
  // is also empty when there is no cause, so the pointer, not the string, decides further down
  // whether an argument is added: a cause whose text is empty still takes its place.
  const std::string cause = e.cause() != nullptr ? say(*e.cause()) : std::string();
  // Without a key there is no sentence to translate. The words before and after the cause stand as
  // they were given, and only the cause changes language: with "chmod h.csv: " before it, the
  // cause sys_permission gives "chmod h.csv: permiso denegado".
  if (w->key.empty()) return w->before + cause + w->after;
  std::vector<std::string> said;  // the texts of the arguments that are errors, in this language
  // At most one string is needed for each argument, so with this room said does not reallocate
  // during the loop. That matters because emplace_back() returns a reference into the vector. A
  // reallocation would move the earlier strings and invalidate those references, along with
  // anything in args that still views their characters.
  said.reserve(w->args.size());
  std::vector<fmtArg> args;
  // One more than the stored arguments, to leave room for the cause. keyed() keeps the cause out
  // of w->args, so it has to be inserted here.
  args.reserve(w->args.size() + 1);
  // The stored order is the order in which the text's verbs take their arguments, so it must be
  // kept as it is.
  for (const ErrorArg& a : w->args) {
    // A stored error marks an argument that is a message in its own right. Its plain text was
    // fixed when the outer error was made, so using that would leave a foreign phrase inside the
    // translated sentence. The error is said again instead, and the new string is kept in said
    // because it has to last until formatArgs() runs.
    if (a.said != nullptr) {
      args.emplace_back(said.emplace_back(say(*a.said)));
    } else {
      // isInt tells which of the two fields holds the value. A number is passed on as a number, so
      // that %d receives an integer and not a string of digits.
      args.push_back(a.isInt ? fmtArg(a.num) : fmtArg(a.text));
    }
  }
  // Reached only for a column other than English, so this is the translated text, or the English
  // one where the translation is empty. A key that the catalogue lacks comes back as the format
  // itself.
  const std::string_view fmt = (*this)(w->key);
  // The place is taken from this language's text, because a translation may put %w elsewhere than
  // the English does. In "no se puede bloquear el estado de reanudación %s: %w" one verb comes
  // before it, so the state's path stays argument 0 and the cause becomes argument 1. An error
  // without a cause gets no extra argument, which would otherwise push the later ones out of step
  // with their verbs.
  if (e.cause() != nullptr) args.insert(args.begin() + causePlace(fmt, args.size()), fmtArg(cause));
  return formatArgs(fmt, args);
}

namespace {

// Makes the error behind both messageError() overloads; a null cause means that there is none. It
// gives the error two forms: an English text, formatted here from the caller's arguments while
// they still exist, and a wording from which say() can build the sentence in another language. The
// wording needs its own copies, because the error may live longer than what the caller passed.
Error keyed(std::string_view key, const Error* cause, std::initializer_list<messageArg> args) {
  // before and after stay empty, because say() reads them only for a wording that has no key.
  ErrorWording w{.key = key, .args = {}, .before = {}, .after = {}};
  // Arguments for the English text alone. They are used up before this function returns, so they
  // can go on referring to the caller's strings, unlike those stored in w.
  std::vector<fmtArg> all;
  for (const messageArg& a : args) {
    all.push_back(a.arg);
    // Makes a string of the argument's text and, if the argument is an error, a copy of that
    // error, so that the wording does not depend on the caller's objects. For an ordinary argument
    // the pointer is null, and that is what say() tests to choose between saying an error again
    // and using the text or number.
    w.args.push_back({std::string(a.arg.text), a.arg.num, a.arg.isInt,
                      a.said != nullptr ? std::make_shared<const Error>(*a.said) : nullptr});
  }
  // The stored text is English whatever language the run uses. say() relies on this when it
  // returns text() unchanged for English, so another language here would break it. A key that is
  // not in the catalogue becomes the format, and then the message.
  const std::string_view fmt = translate("en")(key);
  // The cause joins the arguments of the English text but not w.args, because its place belongs to
  // one text and say() must be free to choose another. For hist_row, "%s row %d: %w", with h.csv
  // and row 2, the list becomes h.csv, 2, cause.
  if (cause != nullptr) all.insert(all.begin() + causePlace(fmt, all.size()), fmtArg(cause->text()));
  // Has to happen before the function returns, while the caller's arguments and the cause that the
  // list may refer to are still there.
  std::string text = formatArgs(fmt, all);
  // The cause is copied because the caller's may be a local that ends before this error does, as
  // reason in systemError() is. A null pointer records that there is no cause, and say() then
  // inserts nothing.
  return Error(std::move(text), std::move(w), cause != nullptr ? std::make_shared<const Error>(*cause) : nullptr);
}

}  // namespace

// For texts without a %w. One that has it, such as hist_row, needs the overload that takes a
// cause, since nothing here would fill that place.
Error messageError(std::string_view key, std::initializer_list<messageArg> args) { return keyed(key, nullptr, args); }

// The cause is borrowed for the length of the call and copied by keyed(), so the caller keeps its
// own and may use or destroy it afterwards. The text should have a %w to show where the cause is
// said; the arguments in args are the others, listed without it.
Error messageError(std::string_view key, const Error& cause, std::initializer_list<messageArg> args) {
  return keyed(key, &cause, args);
}

// Words a failed operation on a path. op chooses the sentence and reasonKey the reason inside it,
// so say() can translate both. With "open", h.csv and sys_not_found the text is "open h.csv: no
// such file or directory", and in Spanish "no se pudo abrir h.csv: no existe el archivo o la
// carpeta".
Error systemError(std::string_view op, std::string_view path, std::string_view reasonKey, std::string systemText) {
  // Pairs the operation names that callers pass with the keys of their sentences. A new operation
  // needs a pair here and an entry in the catalogue. Without the pair its errors keep the same
  // shape, but the operation's name stays untranslated in Spanish.
  static constexpr std::pair<std::string_view, std::string_view> ops[] = {
      {"open", "os_open"}, {"read", "os_read"}, {"write", "os_write"},   {"sync", "os_sync"},     {"close", "os_close"},
      {"link", "os_link"}, {"lock", "os_lock"}, {"rename", "os_rename"}, {"remove", "os_remove"},
  };
  // A reasonKey takes precedence, and systemText is then ignored, so the same failure reads the
  // same on each platform. With an empty reasonKey the system's own words become the reason, in
  // whatever language the system gives them.
  Error reason = reasonKey.empty() ? Error(std::move(systemText)) : messageError(reasonKey);
  for (const auto& [name, key] : ops) {
    // The name must match exactly, case included. The os_ texts have the form "open %s: %w", so
    // the path is argument 0 and the reason argument 1. reason is passed by const reference and
    // copied inside, which leaves it whole.
    if (name == op) return messageError(key, reason, {path});
  }
  // An operation that is not in the table is put before the path as it was given, in the shape of
  // the English os_ texts, so no failure is lost for want of a pair. reason can be moved from here
  // because a match in the loop would already have returned.
  return Error::wrap(std::string(op) + " " + std::string(path) + ": ", std::move(reason));
}

}  // namespace truvello
