#!/usr/bin/env node
// The outside peer: one Network MIDI session of the npm package rtpmidi (pinned by the lock
// file beside this one), driven line by line, for the system tests to play against an
// implementation Quorvel's team did not write. A test runs it inside a simulated machine
// (`ip netns exec NS node driver.js`); it announces nothing (see README.md).
//
// Standard input, one command a line:
//   start NAME PORT        a session named NAME (words separated by single spaces) takes
//                          control port PORT and data port PORT + 1 and accepts every
//                          invitation; "listening PORT"
//   invite HOST:PORT       invites the session whose control port that is (the library
//                          sends its first invitation 1.5 s later, and retries every 1.5 s
//                          for a minute); "inviting HOST:PORT"
//   send HEX.. [| HEX..]   plays MIDI messages (upper or lower case hex bytes; "|" between
//                          messages that go in one packet); "sent N": N participants, those
//                          whose clock synchronisation has completed (the library sends to
//                          no other)
//   end                    sends every participant an end of session and closes the
//                          session's ports; "ended"
// The end of input ends the session in the same way, then exits with status 0; so do
// SIGTERM and SIGINT.
//
// Standard output, one line each:
//   ready                       the library is loaded
//   joined HOST:PORT NAME       a participant joined (HOST:PORT: its control port)
//   synced HOST:PORT            the clock synchronisation with it completed: from now on
//                               "send" reaches it
//   refused HOST:PORT           the session invited there turned the invitation down
//   got HEX..                   one MIDI message received (upper-case hex bytes)
//   left HOST:PORT NAME         a participant ended the session
//   error: TEXT                 a command could not be done; when the library itself fails
//                               ("error: the library failed: ..."), the peer exits with
//                               status 1, as an application built on it would stop
// The library's own log goes to standard error, each line marked "[rtpmidi LEVEL]".

'use strict';

const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { createRequire } = require('module');

function print(line) {
  process.stdout.write(`${line}\n`);
}

// The packages, where scripts/setup-outside-peer put them: a folder keyed by the lock file's
// hash, outside the clone. The two must compute the same folder.
function modulesDirectory() {
  const lock = fs.readFileSync(path.join(__dirname, 'package-lock.json'));
  const hash = crypto.createHash('sha256').update(lock).digest('hex').slice(0, 16);
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  return path.join(cache, 'quorvel-outside-peer', hash);
}

function loadLibrary() {
  const directory = modulesDirectory();
  if (!fs.existsSync(path.join(directory, 'node_modules', 'rtpmidi', 'package.json'))) {
    throw new Error(`the packages are not installed in ${directory}: run scripts/setup`);
  }
  const fromPeer = createRequire(path.join(directory, 'package.json'));
  const fromLibrary = createRequire(fromPeer.resolve('rtpmidi'));
  // The library announces its sessions and browses others through either module when it
  // can load one: neither may be there.
  for (const announcer of ['mdns', 'avahi_pub']) {
    let found = null;
    try {
      found = fromLibrary.resolve(announcer);
    } catch (notFound) {
      // as it must be
    }
    if (found) {
      throw new Error(`${found} is installed beside the library, which would announce through it`);
    }
  }
  // The library logs through winston to standard output, which carries this peer's lines:
  // its logger goes to standard error before anything of the library has logged.
  const winston = fromLibrary('winston');
  const logger = fromLibrary('./src/logger');
  logger.configure({
    level: 'info',
    format: winston.format.printf((info) => `[rtpmidi ${info.level}] ${info.message}`),
    transports: [
      new winston.transports.Console({ stderrLevels: Object.keys(winston.config.npm.levels) }),
    ],
  });
  return fromLibrary('./index.js');
}

// Parses "HEX.. | HEX.." into messages, each an array of byte values; an error names what
// is not a byte.
function parseMessages(text) {
  return text.split('|').map((part) => {
    const words = part.trim().split(/\s+/).filter((word) => word.length > 0);
    if (words.length === 0) {
      throw new Error('an empty message');
    }
    return words.map((word) => {
      if (!/^[0-9a-fA-F]{1,2}$/.test(word)) {
        throw new Error(`not a hexadecimal byte: ${word}`);
      }
      return parseInt(word, 16);
    });
  });
}

function hex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

function parseHostPort(text) {
  const match = /^([^\s:]+):(\d+)$/.exec(text || '');
  const port = match ? Number(match[2]) : 0;
  if (!match || port < 1 || port > 65535) {
    throw new Error(`not HOST:PORT: ${text}`);
  }
  return { address: match[1], port };
}

// The participant's control port, as the library learnt it.
function endpoint(stream) {
  const control = stream.rinfo1;
  return control ? `${control.address}:${control.port}` : '?';
}

// Names arrive with their terminating NUL (the library keeps it).
function participantName(stream) {
  return String(stream.name || '').replace(/\0+$/, '');
}

// The command section's length field has 12 bits: the library writes a longer packet with its
// length cut short. An upper bound of its size (a delta time and a status byte each).
const kLongestSection = 0x0fff;
function sectionBound(messages) {
  return messages.reduce((sum, message) => sum + message.length + 1, 0);
}

class OutsidePeer {
  constructor(rtpmidi) {
    this.rtpmidi = rtpmidi;
    this.session = null;
    // While an end of session is under way: who waits for it to finish.
    this.ending = null;
    this.guardClockSynchronisation();
  }

  // Between two sessions of this library the clock synchronisation never ends: each side
  // answers the last of the three steps by starting a new exchange of its own, so the two
  // ping-pong thousands of times a second. A side that has its latency already starts none.
  // Against a peer that starts no exchange after the last step, this changes nothing the
  // peer sees in the first exchange.
  guardClockSynchronisation() {
    const { Stream } = this.rtpmidi;
    const answer = Stream.prototype.handleSynchronization;
    Stream.prototype.handleSynchronization = function handleSynchronization(message) {
      if (message.count === 2 && this.latency !== null && this.timeDifference !== null) {
        return;
      }
      answer.call(this, message);
    };
  }

  run(line) {
    const trimmed = line.trim();
    if (trimmed.length === 0) {
      return;
    }
    const [verb, ...words] = trimmed.split(/\s+/);
    try {
      if (verb === 'start') {
        this.start(words);
      } else if (verb === 'invite') {
        this.invite(words);
      } else if (verb === 'send') {
        this.send(trimmed.slice(verb.length));
      } else if (verb === 'end') {
        this.end(() => print('ended'));
      } else {
        throw new Error(`unknown command: ${trimmed}`);
      }
    } catch (failure) {
      print(`error: ${failure.message}`);
    }
  }

  start(words) {
    if (this.session) {
      throw new Error('a session runs already');
    }
    const portText = words.length >= 2 ? words[words.length - 1] : '';
    if (!/^\d+$/.test(portText)) {
      throw new Error('start NAME PORT');
    }
    const name = words.slice(0, -1).join(' ');
    const port = Number(portText);
    if (port < 1 || port > 65534) {
      throw new Error(`not a control port: ${portText}`);
    }
    const session = this.rtpmidi.manager.createSession({
      localName: name,
      bonjourName: name,
      port,
      published: false,
    });
    this.session = session;
    let listening = false;
    session.on('error', (failure) => {
      print(`error: ${failure.message}`);
      if (!listening && this.session === session) {
        // A port that cannot be had: no session, and the other port goes too.
        this.session = null;
        for (const socket of [session.controlChannel, session.messageChannel]) {
          try {
            socket.close();
          } catch (closedAlready) {
            // the one that failed
          }
        }
      }
    });
    session.on('ready', () => {
      listening = true;
      print(`listening ${port}`);
    });
    session.on('streamAdded', ({ stream }) => this.joined(stream));
    session.on('streamRemoved', ({ stream }) => {
      if (this.ending === null) {
        print(`left ${endpoint(stream)} ${participantName(stream)}`);
      }
    });
    session.on('message', (deltaTime, message) => print(`got ${hex(message)}`));
  }

  joined(stream) {
    print(`joined ${endpoint(stream)} ${participantName(stream)}`);
    let synced = false;
    stream.on('control-message', () => {
      if (!synced && stream.latency !== null && stream.timeDifference !== null) {
        synced = true;
        print(`synced ${endpoint(stream)}`);
      }
    });
  }

  invite(words) {
    const session = this.requireSession();
    const target = parseHostPort(words.length === 1 ? words[0] : '');
    session.connect(target);
    const stream = session.streams[session.streams.length - 1];
    stream.on('control-message', (message) => {
      if (message.command === 'invitation_rejected') {
        print(`refused ${target.address}:${target.port}`);
      }
    });
    print(`inviting ${target.address}:${target.port}`);
  }

  send(text) {
    const session = this.requireSession();
    const messages = parseMessages(text);
    if (sectionBound(messages) > kLongestSection) {
      throw new Error(`the library cannot send more than ${kLongestSection} bytes in one packet`);
    }
    const reached = session.getStreams()
      .filter((stream) => stream.latency !== null && stream.timeDifference !== null).length;
    // Messages given in one turn of the event loop go out in one packet. The library takes
    // the bytes as an array: given a Buffer, it sends nothing.
    for (const message of messages) {
      session.sendMessage(0, message);
    }
    print(`sent ${reached}`);
  }

  // Sends an end of session to every participant, then closes the ports; `done` once they
  // are closed. The library's own Session.end reaches only the first participant: one
  // leaving takes those after it out of the list that end walks.
  end(done) {
    if (this.ending !== null) {
      this.ending.push(done);
      return;
    }
    const session = this.session;
    if (!session) {
      done();
      return;
    }
    this.ending = [done];
    const participants = session.streams.slice();
    const next = () => {
      const stream = participants.shift();
      if (stream) {
        stream.end(next);
        return;
      }
      session.end(() => {
        const waiting = this.ending;
        this.session = null;
        this.ending = null;
        waiting.forEach((callback) => callback());
      });
    };
    next();
  }

  requireSession() {
    if (!this.session) {
      throw new Error('no session: start NAME PORT first');
    }
    return this.session;
  }
}

function main() {
  let peer;
  try {
    peer = new OutsidePeer(loadLibrary());
  } catch (failure) {
    print(`error: ${failure.message}`);
    process.exit(1);
  }
  process.on('uncaughtException', (failure) => {
    print(`error: the library failed: ${failure.message}`);
    process.exit(1);
  });

  // Ends the session, then the process; a session whose ports do not close in time does
  // not hold the process.
  let quitting = false;
  const quit = () => {
    if (quitting) {
      return;
    }
    quitting = true;
    setTimeout(() => process.exit(0), 2000).unref();
    peer.end(() => process.exit(0));
  };
  // In place of the library's own SIGINT handler, whose end of session reaches only the
  // first participant.
  process.removeAllListeners('SIGINT');
  process.on('SIGINT', quit);
  process.on('SIGTERM', quit);

  const input = readline.createInterface({ input: process.stdin, terminal: false });
  input.on('line', (line) => peer.run(line));
  input.on('close', quit);
  print('ready');
}

main();
