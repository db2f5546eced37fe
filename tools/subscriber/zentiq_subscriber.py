#!/usr/bin/python3
"""A subscriber of the Zentiq daemon, and an example for writing one.

  zentiq_subscriber.py --id my-app [--types ifa_nominations,...] [--url ws://HOST:PORT/[,ws://HOST2:PORT2/...]]
                       [--raw] [--ack] [--token-file FILE] [--ca FILE]

How a subscriber talks to Zentiq:

- It opens a WebSocket connection (plain ws://, any path) to the daemon's
  server port (flag --serverport, 8080 by default) with the query
  parameters subscriberId (required) and messageTypes (optional,
  comma-separated; absent or empty means all four):
      ws://localhost:8080/?subscriberId=my-app&messageTypes=ifa_nominations
- The daemon subscribes the id to those types and then sends every batch
  published under them, one text message per batch: a JSON array of
  nomination records (one business day of one interconnector). It sends
  nothing else, and reads nothing from the subscriber (but its
  acknowledgements, below).
- Subscriptions and undelivered batches stay with the id when the
  connection ends: connect again with the same id and the backlog arrives,
  oldest first. Delivery is at least once: a batch whose sending was cut off
  comes again, so a subscriber must tolerate a repeated batch (records carry
  their natural key: businessDay, both direction ids, timeFrom, direction).
- What "delivered" means. By default a batch counts as delivered once the
  subscriber machine's TCP stack has acknowledged all of it; the daemon
  sends the next one only then. A batch that never got there (the
  subscriber vanished, stopped reading, or went silent for a minute) comes
  again first at the next connection; a batch that reached the machine but
  not the application (it crashed before reading it) is lost.
- Acknowledgements from the application. A subscriber that asks for the
  WebSocket subprotocol "zentiq-ack" (header Sec-WebSocket-Protocol) gets
  it back in the handshake and then acknowledges each batch itself by
  sending the text message "ack" once it has processed it. The daemon sends
  the next batch only after that; a batch not acknowledged within a minute
  ends the connection, and any other message closes it with code 1008. A
  batch sent but not acknowledged comes again first at the next
  connection, so even a crash between reading and storing loses nothing.
  --ack does this, acknowledging after the line is printed.
- Tokens and TLS, where the daemon turns them on (its flags --tokenfile,
  --tlscert and --tlskey). With a token file the opening request must carry
  "Authorization: Bearer <token>" with the token of its subscriberId (made
  by `zentiq token <id>`); without it the daemon answers 401 and this client
  stops. --token-file names a file whose first line is the token (never put
  a token on the command line, where ps shows it); since this client
  subscribes as "<id>.<type>", the daemon's file needs a line for each of
  those ids (the same token may serve them all). With TLS the address is
  wss://HOST:PORT/; --ca names the CA of a private certificate. A daemon
  whose certificate does not chain to that CA (or to the system's CAs
  without --ca) stops this client too, saying so.
- A message does not say its type. To know it, this client subscribes one
  id per type, "<id>.<type>", each on a connection of its own.

Output: one line per batch on standard output,
      <type> <day> (<businessDay>) <records> records flow <direction>=<total> ...
for example
      ifa_nominations 2026-12-30 (2026-12-29T22:00:00.000Z) 24 records flow A-DA=1200 B-DA=800
with the total flow of the batch per value of the records' "direction". A
record's businessDay is the instant at which its day begins, written in
UTC: 22:00 the evening before is midnight in the day's own zone, two hours
ahead of UTC (23:00: one hour). <day> is that day's date, the date of the
midnight nearest the instant; a businessDay that is no such instant is
shown as it came. Or
with --raw the batch itself, one JSON array per line. Connection notices go
to standard error. Connections are retried every second until Ctrl+C;
the two refusals above end this client with status 2.

Several daemons that share one queue (their flag --queueurl): give each
one's address, comma-separated, to --url. Every connection begins with the
first and moves on to the next one when a connection attempt fails or the
connection ends, so a subscriber carries on at another daemon when its own
stops; the same id there receives the backlog, oldest first (a batch may
come twice across such a move).

Needs Debian's python3-websockets (run with /usr/bin/python3).
"""

import argparse
import asyncio
import datetime
import json
import ssl
import sys
import urllib.parse

import websockets

MESSAGE_TYPES = ["ifa_nominations", "ifa2_nominations", "brit_ned_nominations", "nemo_link_nominations"]
RETRY_SECONDS = 1.0
ACK_PROTOCOL = "zentiq-ack"


def number_text(value):
    """Up to three decimals, without trailing zeros."""
    text = f"{value:.3f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def day_text(business_day):
    """'2026-12-30 (2026-12-29T22:00:00.000Z)': the date of the day that
    begins at the instant (the nearest midnight), beside the instant."""
    text = str(business_day)
    try:
        instant = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
        day = (instant + datetime.timedelta(hours=12)).date()
    except (ValueError, OverflowError):
        return text
    return f"{day.isoformat()} ({text})"


def summary(message_type, batch):
    """The one-line summary of a batch (a list of nomination records)."""
    days = sorted({day_text(record.get("businessDay")) for record in batch}) or ["-"]
    totals = {}
    for record in batch:
        direction = str(record.get("direction", ""))
        totals[direction] = totals.get(direction, 0.0) + float(record.get("flow") or 0)
    line = f"{message_type} {','.join(days)} {len(batch)} records"
    if totals:
        line += " flow " + " ".join(f"{direction}={number_text(totals[direction])}" for direction in sorted(totals))
    return line


def subscription_url(base, subscriber_id, message_type):
    parts = urllib.parse.urlsplit(base)
    query = urllib.parse.urlencode({"subscriberId": subscriber_id, "messageTypes": message_type})
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path or "/", query, ""))


def url_address(url):
    """HOST:PORT of a subscription URL, for notices."""
    return urllib.parse.urlsplit(url).netloc


def notice(text):
    print(f"subscriber: {text}", file=sys.stderr, flush=True)


class Unauthorized(Exception):
    """The daemon refused this client, or this client cannot trust the
    daemon: trying again changes nothing until the operator does."""


async def receive(urls, message_type, raw, ack, security):
    """Prints the batches of one type; reconnects whenever the connection
    ends, to the next of `urls` (round the list)."""
    subprotocols = [ACK_PROTOCOL] if ack else None
    attempt = 0
    while True:
        url = urls[attempt % len(urls)]
        attempt += 1
        try:
            async with websockets.connect(url, max_size=None, ping_interval=None, subprotocols=subprotocols,
                                          **security) as connection:
                notice(f"connected for {message_type} to {url_address(url)}")
                async for message in connection:
                    if raw:
                        print(message if isinstance(message, str) else message.decode(), flush=True)
                    else:
                        print(summary(message_type, json.loads(message)), flush=True)
                    if ack:
                        await connection.send("ack")
            notice(f"{message_type} at {url_address(url)}: the connection ended; reconnecting")
        except websockets.exceptions.InvalidStatusCode as refused:
            if refused.status_code == 401:
                raise Unauthorized(f"{message_type}: the daemon refused the token (401)") from None
            notice(f"{message_type} at {url_address(url)}: {refused}; retrying")
        except ssl.SSLCertVerificationError as untrusted:
            raise Unauthorized(f"{message_type}: the certificate of the daemon at {url_address(url)} is not "
                               f"trusted ({untrusted.verify_message}); give its CA with --ca") from None
        except (OSError, websockets.exceptions.WebSocketException, asyncio.TimeoutError) as error:
            notice(f"{message_type} at {url_address(url)}: {error or type(error).__name__}; retrying")
        await asyncio.sleep(RETRY_SECONDS)


def connection_security(args):
    """The keyword arguments of websockets.connect for --token-file and --ca."""
    security = {}
    if args.token_file:
        with open(args.token_file, encoding="utf-8") as f:
            token = f.readline().strip()
        if not token:
            raise SystemExit(f"subscriber: the token file {args.token_file} is empty")
        security["extra_headers"] = {"Authorization": f"Bearer {token}"}
    if args.ca:
        security["ssl"] = ssl.create_default_context(cafile=args.ca)
    return security


async def main_async(args):
    types = [t.strip() for t in args.types.split(",") if t.strip()] if args.types else MESSAGE_TYPES
    security = connection_security(args)
    bases = [u.strip() for u in args.url.split(",") if u.strip()]
    if not bases:
        raise SystemExit("subscriber: --url names no address")
    tasks = [receive([subscription_url(base, f"{args.id}.{t}", t) for base in bases], t, args.raw, args.ack, security)
             for t in types]
    await asyncio.gather(*tasks)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--id", required=True, help="subscriber id; each type subscribes as <id>.<type>")
    parser.add_argument("--types", default="", help="comma-separated message types (default: all four)")
    parser.add_argument("--url", default="ws://localhost:8080/",
                        help="the daemon's WebSocket address; comma-separated, several daemons sharing one queue, "
                             "tried in turn")
    parser.add_argument("--raw", action="store_true", help="print each batch's JSON instead of a summary")
    parser.add_argument("--ack", action="store_true",
                        help="acknowledge each batch after printing it (subprotocol zentiq-ack), so that a batch "
                             "this client did not print comes again")
    parser.add_argument("--token-file", default="",
                        help="a file whose first line is this subscriber's token (see `zentiq token`)")
    parser.add_argument("--ca", default="", help="the CA certificate (PEM) of a daemon with a private certificate")
    args = parser.parse_args()
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass
    except Unauthorized as refused:
        notice(str(refused))
        sys.exit(2)


if __name__ == "__main__":
    main()
