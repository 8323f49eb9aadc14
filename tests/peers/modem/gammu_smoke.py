#!/usr/bin/python3
"""Checks that the fake modem is realistic enough for python-gammu's own AT driver:
Init, GetIMEI and SendSMS through it, and the submitted PDU reads back as sent.
Run with Debian's /usr/bin/python3."""
import json
import os
import subprocess
import sys
import tempfile

import gammu

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    with tempfile.TemporaryDirectory() as folder:
        scenario = os.path.join(folder, 'scenario.json')
        transcript = os.path.join(folder, 'transcript.json')
        link = os.path.join(folder, 'COM9')
        with open(scenario, 'w', encoding='utf-8') as f:
            json.dump({'imei': '356789012345678'}, f)
        fake = subprocess.Popen([sys.executable, os.path.join(HERE, 'fakemodem.py'), '--scenario', scenario,
                                 '--transcript', transcript, '--link', link], stdout=subprocess.PIPE, text=True)
        try:
            if not fake.stdout.readline().startswith('READY '):
                sys.exit('the fake modem did not start')
            machine = gammu.StateMachine()
            machine.SetConfig(0, {'Device': link, 'Connection': 'at', 'Model': '', 'SyncTime': False,
                                  'LockDevice': False, 'UseGlobalDebugFile': False, 'StartInfo': False})
            machine.Init()
            imei = machine.GetIMEI()
            machine.SendSMS({'Text': 'hello from gammu', 'SMSC': {'Number': '+491710760000'},
                             'Number': '+49170123456'})
            machine.Terminate()
        finally:
            fake.terminate()
            fake.wait(10)
        with open(transcript, encoding='utf-8') as f:
            submits = json.load(f)['submits']
    failures = []
    if imei != '356789012345678':
        failures.append('IMEI ' + imei)
    if len(submits) != 1 or submits[0].get('text') != 'hello from gammu' or \
            submits[0].get('number') != '+49170123456':
        failures.append('submits ' + json.dumps(submits))
    if failures:
        sys.exit('; '.join(failures))
    print('gammu drove the fake modem through Init, GetIMEI and SendSMS')


if __name__ == '__main__':
    main()
