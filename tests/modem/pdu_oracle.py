#!/usr/bin/python3
"""Cross-checks the SMS PDU codec against an independent implementation (python-gammu).

  pdu_oracle.py decode-submit IN OUT   IN: JSON list of SUBMIT PDUs (hex, service centre in
                                       front); OUT: what gammu reads in each
  pdu_oracle.py make-deliver IN OUT    IN: JSON list of messages; OUT: per message the
                                       DELIVER PDUs that gammu builds for it

Run with Debian's /usr/bin/python3, where the gammu module is installed.
"""
import binascii
import datetime
import json
import re
import sys

import gammu

UNIT_MINUTES = {'M': 1, 'H': 60, 'D': 1440, 'W': 10080}


def validity_minutes(text):
    """gammu shows a relative validity period as '5M', '12H', '2D', '5W', 'Max' or 'NA'."""
    if text == 'NA':
        return 0
    if text == 'Max':
        return 63 * 10080
    match = re.fullmatch(r'(\d+)([MHDW])', text)
    if not match:
        raise ValueError('unknown validity ' + text)
    return int(match.group(1)) * UNIT_MINUTES[match.group(2)]


def decode_submit(pdus):
    results = []
    for pdu in pdus:
        raw = binascii.unhexlify(pdu)
        first_octet = raw[1 + raw[0]]
        # gammu keeps no status-report request, so that one bit is read here.
        result = {'tpdu_octets': len(raw) - 1 - raw[0], 'report': bool(first_octet & 0x20)}
        try:
            sms = gammu.DecodePDU(raw, SMSC=True)
        except gammu.GSMError as error:
            result['error'] = str(error)
            results.append(result)
            continue
        # After texts with extension characters gammu returns a NUL and some junk
        # (its length counts septets); the texts never hold NUL, so cut there.
        text = sms['Text'].split('\x00')[0]
        # A part must never end inside a surrogate pair; show such a half as U+FFFD.
        result['lone_surrogate'] = any(0xD800 <= ord(c) <= 0xDFFF for c in text)
        text = text.encode('utf-8', 'surrogatepass').decode('utf-8', 'replace')
        result.update({
            'type': sms['Type'],
            'number': sms['Number'],
            'text': text,
            'coding': sms['Coding'],
            'validity': validity_minutes(sms['SMSC']['Validity']),
            'udh': sms['UDH']['Type'],
            'reference': sms['UDH']['ID8bit'],
            'part': sms['UDH']['PartNumber'],
            'parts': sms['UDH']['AllParts'],
            'length': sms['Length'],
        })
        results.append(result)
    return results


def make_deliver(messages):
    results = []
    for message in messages:
        parts = gammu.EncodeSMS({
            'Class': -1,
            'Unicode': message['unicode'],
            'Entries': [{'ID': 'ConcatenatedTextLong', 'Buffer': message['text']}],
        })
        stamp = datetime.datetime.strptime(message['time'], '%Y-%m-%d %H:%M:%S')
        out = []
        for part in parts:
            part.update({
                'Type': 'Deliver',
                'Number': message['number'],
                'SMSC': {'Location': 0, 'Number': message['smsc'], 'Validity': 'NA'},
                'DateTime': stamp,
            })
            pdu = gammu.EncodePDU(part, Layout='Deliver')
            udh = part['UDH']
            concatenated = udh['Type'] == 'ConcatenatedMessages'
            out.append({
                'pdu': binascii.hexlify(pdu).decode().upper(),
                'reference': udh['ID8bit'] if concatenated else 0,
                'part': udh['PartNumber'] if concatenated else 0,
                'parts': udh['AllParts'] if concatenated else 0,
            })
        results.append(out)
    return results


def main():
    mode, source, target = sys.argv[1:4]
    with open(source, encoding='utf-8') as f:
        data = json.load(f)
    if mode == 'decode-submit':
        result = decode_submit(data)
    elif mode == 'make-deliver':
        result = make_deliver(data)
    else:
        raise SystemExit('unknown mode ' + mode)
    with open(target, 'w', encoding='utf-8') as f:
        json.dump(result, f, ensure_ascii=False)


if __name__ == '__main__':
    main()
