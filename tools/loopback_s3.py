"""An S3 endpoint on the loopback interface that checks signatures and rights as a real account
does: moto's stand-alone server with authentication enforced, an IAM user allowed everything and
its access key. For the tests and the benchmarks.

    with LoopbackS3(workdir) as s3:
        s3.environment      # AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION, AWS_ENDPOINT_URL
        s3.client()         # a boto3 S3 client with the user's key
"""
import json
import os
import subprocess
import sys

from loopback_nginx import free_port, wait_until_listening

# The requests moto serves before it checks every signature: those that create the IAM user,
# its policy and its access key.
UNSIGNED_SETUP_REQUESTS = 3


class LoopbackS3:
    def __init__(self, workdir, region="eu-west-1"):
        self.workdir = workdir
        self.region = region
        self.port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.environment = {}
        self._server = None

    def __enter__(self):
        import boto3
        # The request recorder writes its file where this says (by default into the current folder).
        self._server = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=dict(os.environ, MOTO_RECORDER_FILEPATH=str(os.path.join(self.workdir, "requests")),
                     INITIAL_NO_AUTH_ACTION_COUNT=str(UNSIGNED_SETUP_REQUESTS)))
        # Still running once the port answers: otherwise something else took the port first.
        if not wait_until_listening(self.port, self._server, 60) or self._server.poll() is not None:
            self._server.kill()
            raise RuntimeError(f"the S3 server (moto) did not start: {self._server.stderr.read().decode()}")
        iam = boto3.client("iam", endpoint_url=self.endpoint, region_name="us-east-1", aws_access_key_id="setup",
                           aws_secret_access_key="setup")
        iam.create_user(UserName="plexo-test")
        iam.put_user_policy(UserName="plexo-test", PolicyName="everything", PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
        access = iam.create_access_key(UserName="plexo-test")["AccessKey"]
        self.environment = {"AWS_ACCESS_KEY_ID": access["AccessKeyId"],
                            "AWS_SECRET_ACCESS_KEY": access["SecretAccessKey"],
                            "AWS_REGION": self.region, "AWS_ENDPOINT_URL": self.endpoint}
        return self

    def client(self):
        import boto3
        return boto3.client("s3", endpoint_url=self.endpoint, region_name=self.region,
                            aws_access_key_id=self.environment["AWS_ACCESS_KEY_ID"],
                            aws_secret_access_key=self.environment["AWS_SECRET_ACCESS_KEY"])

    def create_bucket(self, name):
        self.client().create_bucket(Bucket=name, CreateBucketConfiguration={"LocationConstraint": self.region})

    def __exit__(self, *exc):
        self._server.terminate()
        try:
            self._server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self._server.kill()
            self._server.wait()
        self._server.stderr.close()
